/*
 * Checks which of three forms an output name takes: stream, VEMO or card. formOf tries the stream
 * rule first, then the VEMO rule, and calls anything that fails both a card name, the empty name
 * included.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/output.h"
#include "host/stream_output.h"

namespace zarn::host {
namespace {

enum class Form { Stream, Vemo, Card };

Form formOf(const std::string& name) {
    if (StreamOutput::isStreamName(name)) return Form::Stream;
    if (isVemoName(name)) return Form::Vemo;
    return Form::Card;
}

TEST(OutputNames, FormsByRuleOrder) {
    struct Case { std::string name; Form form; };
    // Per this table, a stream id is 1 to 120 bytes of letters, digits, '-', '.', ':' or '_', with
    // space, '/' and non-ASCII bytes refused; a VEMO name ends in exactly eight lowercase hex
    // digits; both prefixes are case-sensitive.
    const Case cases[] = {
        {"", Form::Card},
        {"stream:", Form::Card},                                  // 7 bytes: no id
        {"stream:a", Form::Stream},
        {"stream:" + std::string(120, 'x'), Form::Stream},        // 127 bytes
        {"stream:" + std::string(121, 'x'), Form::Card},          // 128 bytes
        {"stream:AZaz09-.:_", Form::Stream},
        {"stream:a b", Form::Card},
        {"stream:a/b", Form::Card},
        {"stream:caf\xc3\xa9", Form::Card},
        {"Stream:a", Form::Card},
        {"vemo:0123abcd", Form::Vemo},
        {"vemo:0123abc", Form::Card},
        {"vemo:0123abcde", Form::Card},
        {"vemo:0123ABCD", Form::Card},
        {"vemo:0123abcg", Form::Card},
        {"Vemo:0123abcd", Form::Card},
        {"Null Output A", Form::Card},
        {"Caf\xc3\xa9 Speakers (USB)", Form::Card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formOf(c.name), c.form);
    }
}

}  // namespace
}  // namespace zarn::host
