// The named error types: their text forms and who catches them.
#include <gtest/gtest.h>

#include <functional>

#include "qvExceptions.h"

using namespace qvExceptions;

// Each case pairs a thrower with the exact text its error must carry; default constructors supply
// fixed messages, so ConstructorError() must read "ConstructorError: object construction failed".
TEST(ErrorTypes, TextFormIsTheMessage) {
    const struct {
        std::function<void()> raise;
        std::string text;
    } cases[] = {
        {[] { throw ConstructorError("cannot build bundle [core]"); },
         "cannot build bundle [core]"},
        {[] { throw ConstructorError(); }, "ConstructorError: object construction failed"},
        {[] { throw InvalidInputError(); }, "InvalidInputError: object construction failed"},
        {[] { throw NoSuchBusinessObjectError(); }, "no such business DB-object found"},
        {[] { throw NoSuchBusinessObjectError("no such episode"); }, "no such episode"},
        {[] { throw NoSuchBusinessObjectAttributeError(); },
         "no such business DB-object attribute found"},
        {[] { throw BusinessObjectAttributeNotSettableError(); },
         "business DB-object attribute not settable"},
        {[] { throw PureVirtualFunction(); }, "Attempt to call a pure virtual function!"},
        {[] { throw ConnectionError("login cancelled"); }, "login cancelled"},
        {[] { throw NoGuiError("no wx application"); }, "no wx application"},
        {[] { throw ConfigError(""); }, ""},
        {[] { throw DatabaseObjectInUseError("in use"); }, "in use"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            // This is reached only if raise() returned without throwing; ADD_FAILURE is non-fatal,
            // so the loop still checks the remaining cases.
            ADD_FAILURE() << "nothing raised for " << c.text;
        } catch (const Error& e) {
            // The stored errmsg, what() and text_of must all agree, so any one of the three can be
            // used to read the message.
            EXPECT_EQ(e.errmsg, c.text);
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(text_of(e), c.text);
        }
    }
}

TEST(ErrorTypes, HandlersCatchTheirDerivedTypes) {
    // These checks pass only if NoSuchBusinessObjectError derives from ConstructorError, the two
    // attribute errors derive from KeyError, and the qvExceptions types reach std::exception
    // through Error.
    EXPECT_THROW(throw NoSuchBusinessObjectError(), ConstructorError);
    EXPECT_THROW(throw NoSuchBusinessObjectAttributeError(), KeyError);
    EXPECT_THROW(throw BusinessObjectAttributeNotSettableError(), KeyError);
    EXPECT_THROW(throw ConnectionError("x"), std::exception);
    EXPECT_THROW(throw KeyError("x"), Error);
    // and nothing more: a ConstructorError handler lets the others pass
    auto caught_as_constructor_error = [](const std::function<void()>& raise) {
        // The catch(...) below swallows any other exception, so the lambda returns false instead
        // of letting it escape the test.
        try {
            raise();
        } catch (const ConstructorError&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    // InvalidInputError's default text mentions object construction, yet a ConstructorError
    // handler must not catch it.
    EXPECT_FALSE(caught_as_constructor_error([] { throw InvalidInputError(); }));
    EXPECT_FALSE(caught_as_constructor_error([] { throw NoSuchBusinessObjectAttributeError(); }));
}

TEST(ErrorTypes, KindNamesTheType) {
    EXPECT_EQ(kind_of(NoSuchBusinessObjectError()), "NoSuchBusinessObjectError");
    EXPECT_EQ(kind_of(BusinessObjectAttributeNotSettableError()),
              "BusinessObjectAttributeNotSettableError");
    // kind_of also names standard exceptions, qualified with std::.
    EXPECT_EQ(kind_of(std::out_of_range("x")), "std::out_of_range");
}
