/*
 * Checks how typed values become text and come back, first through the free conversion functions,
 * then through a property and a value reached by their base interface. Text is either converted
 * whole or refused with std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support.hpp"

namespace {

TEST(TextConversion, RoundTripsBuiltinTypes) {
    EXPECT_EQ(nb::toString(42), "42");
    EXPECT_EQ(nb::toString(-7LL), "-7");
    EXPECT_EQ(nb::toString(true), "true");
    EXPECT_EQ(nb::toString(0.1), "0.1");
    // One third has no exact binary or decimal form, so this equality holds only when toString
    // writes enough digits to tell neighbouring doubles apart.
    EXPECT_EQ(nb::fromString<double>(nb::toString(1.0 / 3.0)), 1.0 / 3.0);
    EXPECT_EQ(nb::fromString<int>("+5"), 5);
    EXPECT_EQ(nb::fromString<bool>("1"), true);
    EXPECT_EQ(nb::fromString<bool>("false"), false);
    EXPECT_EQ(nb::fromString<float>("2.5"), 2.5f);
    EXPECT_EQ(nb::toString<std::string>("a b"), "a b");
    EXPECT_EQ(nb::fromString<std::string>(""), "");
}

TEST(TextConversion, RefusesTextThatIsNotAWholeValue) {
    // "5x" and " 5" contain a number but are not one from end to end; "99999999999" is well formed
    // yet above 2147483647, the largest 32-bit int.
    const std::vector<std::string> badInts = {"", "x", "5x", " 5", "+", "+-5", "99999999999"};
    for (const auto& text : badInts) {
        EXPECT_THROW(nb::fromString<int>(text), std::invalid_argument) << '"' << text << '"';
    }
    // A conversion in the manner of strtoul would wrap this to a huge positive number.
    EXPECT_THROW(nb::fromString<unsigned>("-1"), std::invalid_argument);
    EXPECT_THROW(nb::fromString<bool>("yes"), std::invalid_argument);
    try {
        nb::fromString<int>("abc");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot convert \"abc\" to an integer");
    }
}

TEST(TypedProperty, BadTextLeavesValueAndSignalsAlone) {
    nb::Property<int> property(7, "frames per second");
    int signals = 0;
    auto c = property.onValueChanged([&] { ++signals; });
    EXPECT_THROW(property.valueBase()->fromString("fast"), std::invalid_argument);
    EXPECT_EQ(property.get(), 7);
    EXPECT_EQ(signals, 0);

    property.set(9);
    EXPECT_EQ(property.typeName(), "int");
    EXPECT_EQ(property.description(), "frames per second");
    EXPECT_EQ(property.defaultValue(), "7");
    property.resetToDefault();
    EXPECT_EQ(property.get(), 7);
    // One signal from set(9) and one from the reset to 7; the refused text added none.
    EXPECT_EQ(signals, 2);
}

TEST(TypedValue, CloneAndAssignKeepTypes) {
    nb::Value<std::string> text("a");
    auto copy = text.clone();
    EXPECT_EQ(copy->toString(), "a");
    text.set("b");
    copy->assign(text);
    EXPECT_EQ(copy->toString(), "b");
    nb::Value<int> number;
    EXPECT_THROW(number.assign(text), std::invalid_argument);
}

}  // namespace
