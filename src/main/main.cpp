#include <cstdio>

int main(int argc, char** argv) {
    (void)argc; (void)argv;
    std::printf("zarn-audio 0.1.0 (fdk)\n");
    return 0;
}
