#include "host/card_names.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::host {
namespace {

TEST(CardNames, WithoutUsbSuffixNeedsTheWholeSuffixAndSomethingBeforeIt) {
    struct Case { const char* name; const char* result; };
    const Case cases[] = {
        {"USB Audio CODEC (08bb:2902)", "USB Audio CODEC"},
        {"Card (1234:abcd)", "Card"},
        {"A (1234:ABCD)", "A"},                 // 13 bytes: the shortest that strips
        {" (1234:abcd)", " (1234:abcd)"},       // 12 bytes: nothing would remain
        {"A (12G4:abcd)", "A (12G4:abcd)"},     // G is no hexadecimal digit
        {"A(1234:abcd) ", "A(1234:abcd) "},
        {"A (1234-abcd)", "A (1234-abcd)"},
        {"A  (1234:abcd)", "A "},               // only the 12 suffix bytes go
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutUsbSuffix(c.name), c.result);
    }
}

TEST(CardNames, WithoutMacTransportRemovesOneKnownSuffix) {
    struct Case { const char* name; const char* result; };
    const Case cases[] = {
        {"A (USB)", "A"},
        {" (USB)", " (USB)"},                               // suffix not shorter than the name
        {"Speakers (Bluetooth LE)", "Speakers"},
        {"Speakers (usb)", "Speakers (usb)"},               // case matters here
        {"Monitor (DisplayPort)", "Monitor"},
        {"Box (Thunderbolt)", "Box"},
        {"Card (USB) (USB)", "Card (USB)"},                 // one suffix at most
        {"Card (Wireless)", "Card (Wireless)"},
        {"Card (USB) ", "Card (USB) "},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutMacTransport(c.name), c.result);
    }
}

TEST(CardNames, SameCardNameStripsOnlyTheWantedNameInOrder) {
    struct Case { const char* have; const char* want; bool same; };
    const Case cases[] = {
        {"", "", false},                                    // an empty wish names nothing
        {"Desk Speakers", "", false},
        {"Desk Speakers", "Desk Speakers", true},
        {"Desk Speakers", "desk speakers", true},
        {"USB Audio CODEC", "usb audio codec (08bb:2902)", true},
        {"Monitor Speakers", "Monitor Speakers (DisplayPort)", true},
        {"Card", "CARD (USB) (0d8c:0014)", true},
        {"card (usb)", "CARD (USB) (0d8c:0014)", true},      // USB id off, then case-blind
        {"Card (USB)", "Card", false},                      // the listed name is never stripped
        {"Card", "Card (1234:ABCD) (USB)", false},
        {"Card", "Card (usb)", false},
        {"Card", "Card (USB) (USB)", false},
        {"Café", "CAFé", true},                             // UTF-8 bytes compare unchanged
        {"Café", "CAFÉ", false},
        {"Café Speakers", "Café Speakers (USB)", true},
        {"Desk", "Desk Speakers", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.have) + " / " + c.want);
        EXPECT_EQ(sameCardName(c.have, c.want), c.same);
    }
}

}  // namespace
}  // namespace zarn::host
