// Turning a unit's argument texts into values, parameter by parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/ListParameter.h"
#include "ScpiParser/ScalarParameter.h"
#include "ScpiParser/ScpiParser.h"

namespace {

// A kind without a conversion.
class DoubleParameter : public Parameter {
public:
    // Only the type tag matters here: the conversion has no case for Double and answers "unhandled
    // data type", as the table in FirstConversionErrorEndsTheWalk expects. The overrides below can
    // therefore stay empty.
    DoubleParameter() : Parameter(ParaType::Double, {1}) {}
    void reset() override {}
    Error::Info setValueParser(ArgList*, const IndexVector&, const Values&) override { return {}; }
    Error::Info getValueParser(ArgList*, const IndexVector&, const Values&, Value&) override { return {}; }
    void Serialize(Blob&) override {}
    void DeSerialize(Blob&) override {}
};

// The parameters are fixture members that convert() receives by address, so one test can use the
// same parameter in several calls. Parser state such as m_setMoreBytes also carries over from one
// convert() to the next within a test; the continuation tests depend on that.
class Arguments : public ::testing::Test {
protected:
    // The error state is reached through a static call, so it does not belong to the fixture and
    // would otherwise carry over from an earlier test.
    void SetUp() override { Error::clear(); }

    // Converts the arguments of `message` (one unit) for a command with these parameters.
    Error::Info convert(std::vector<Parameter*> parameters, std::string const& message) {
        m_message = message;
        // Both handlers are null because processArguments() is called directly below: the
        // arguments are converted, but no command is executed.
        m_command = std::make_unique<Command>("X", ArgList(std::move(parameters)), nullptr, nullptr, "", "");
        std::vector<Request> units;
        splitUnits(m_message, units);
        // An ASSERT cannot be used in a function that returns a value. If the split gives no unit
        // at all, at(0) below throws instead of reading past the end.
        EXPECT_EQ(units.size(), 1u) << message;
        // Cleared for each call, so the sizes the tests check count the values of the latest
        // message only.
        m_values.clear();
        return m_parser.processArguments(m_command.get(), units.at(0), m_values);
    }

    // The number in each row is the value a matching word converts to: "ON" and "1" both give 1.
    Mnemonic m_onOff{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"}, {1, "ON", "ON"}};
    Mnemonic m_pattern{{0, "0", "OFF"}, {0, "OFF", "OFF"}, {1, "1", "ON"},
                       {1, "ON", "ON"}, {2, "X", "Keep"},  {3, "T", "Toggle"}};
    // With both limits 0 the range is not checked: 100 and 255 pass. m_limited below has the range
    // 1 to 10 and refuses 11.
    IntParameter m_int{{1}, 0, 0, 0};
    IntParameter m_limited{{1}, 1, 10, 5};
    MnemonicParameter m_keyword{{1}, &m_onOff, "OFF"};
    // Either quote character may open a string, but the same one must close it: 'a b' is accepted,
    // "abc' is not.
    StringParameter m_string{{1}, "\"'", '"', nullptr, ""};
    MnemonicListParameter m_list{{1}, &m_pattern, {"X"}};
    ByteListParameter m_bytes{{1}, 0, 0, {}};
    EventParameter m_event{{1}};
    DoubleParameter m_double;

    std::string m_message;
    std::unique_ptr<Command> m_command;
    ScpiParser m_parser;
    Values m_values;
};

using Bytes = std::vector<uint8_t>;

TEST_F(Arguments, ScalarsAndACompleteBlock) {
    // In the block #14abcd the 1 says that one length digit follows, the 4 is the length, and abcd
    // is the data. All of it has arrived, so no more bytes are expected afterwards.
    EXPECT_EQ(convert({&m_int, &m_bytes}, "X 100,#14abcd").code, Error::NoError);
    ASSERT_EQ(m_values.size(), 2u);
    EXPECT_EQ(std::get<int32_t>(m_values[0]), 100);
    EXPECT_EQ(std::get<Bytes>(m_values[1]), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);

    // The quotes are removed from the string value, and #HFF is read as hexadecimal, giving 255.
    EXPECT_EQ(convert({&m_keyword, &m_string, &m_int}, "X ON,'a b',#HFF").code, Error::NoError);
    ASSERT_EQ(m_values.size(), 3u);
    EXPECT_EQ(std::get<int32_t>(m_values[0]), 1);
    EXPECT_EQ(std::get<std::string>(m_values[1]), "a b");
    EXPECT_EQ(std::get<int32_t>(m_values[2]), 255);
}

TEST_F(Arguments, ListTakesAllRemainingArgumentsAsOneValue) {
    EXPECT_EQ(convert({&m_list}, "X ON,OFF,X,T").code, Error::NoError);
    ASSERT_EQ(m_values.size(), 1u);
    EXPECT_EQ(std::get<std::vector<int32_t>>(m_values[0]), (std::vector<int32_t>{1, 0, 2, 3}));

    // A list takes only what the parameters before it have left: 7 goes to the integer, the two T
    // to the list.
    EXPECT_EQ(convert({&m_int, &m_list}, "X 7,T,T").code, Error::NoError);
    ASSERT_EQ(m_values.size(), 2u);
    EXPECT_EQ(std::get<std::vector<int32_t>>(m_values[1]), (std::vector<int32_t>{3, 3}));

    // Numbers and blocks all add to one byte vector.
    EXPECT_EQ(convert({&m_bytes}, "X 1,#H10,300,#13abc").code, Error::NoError);
    // A number keeps its low eight bits: 300 becomes 300 - 256 = 44, without an error. #H10 is 16,
    // and #13abc adds its three data bytes.
    ASSERT_EQ(m_values.size(), 1u);
    EXPECT_EQ(std::get<Bytes>(m_values[0]), (Bytes{1, 16, 44, 'a', 'b', 'c'}));
}

TEST_F(Arguments, NoArgumentForAListGivesNoValue) {
    EXPECT_EQ(convert({&m_list}, "X").code, Error::NoError);
    // The value is left out altogether, not delivered as an empty vector, so a handler has to
    // check the size of the values before it reads a list.
    EXPECT_TRUE(m_values.empty());
    // A block announcing no data adds nothing either.
    EXPECT_EQ(convert({&m_bytes}, "X #10").code, Error::NoError);
    EXPECT_TRUE(m_values.empty());
}

TEST_F(Arguments, MinMaxDefReachIntegerHandlersAsUpperCaseText) {
    // The word is not replaced by a limit or default here, not even for m_limited with its range.
    // A handler of an integer parameter must therefore expect a string in the value as well as an
    // int32_t.
    EXPECT_EQ(convert({&m_int}, "X max").code, Error::NoError);
    ASSERT_EQ(m_values.size(), 1u);
    EXPECT_EQ(std::get<std::string>(m_values[0]), "MAX");
    EXPECT_EQ(convert({&m_limited}, "X Def").code, Error::NoError);
    EXPECT_EQ(std::get<std::string>(m_values[0]), "DEF");
    // Only integers: a keyword parameter converts the text through its table.
    EXPECT_EQ(convert({&m_keyword}, "X MAX").text, "Illegal mnemonic");
    // Longer words are numbers that fail.
    EXPECT_EQ(convert({&m_int}, "X MAXimum").text, "Number expected");
}

TEST_F(Arguments, IncompleteBlock) {
    // Last parameter: the parser expects the rest in later messages.
    EXPECT_EQ(convert({&m_int, &m_bytes}, "X 1,#210hello").code, Error::NoError);
    // #210hello has two length digits that announce 10 bytes. Five have arrived and are delivered
    // as the value, which leaves 10 - 5 = 5 to come.
    EXPECT_EQ(m_parser.m_setMoreBytes, 5u);
    ASSERT_EQ(m_values.size(), 2u);
    EXPECT_EQ(std::get<Bytes>(m_values[1]).size(), 5u);

    // Another parameter follows: refused.
    Error::Info const e = convert({&m_bytes, &m_int}, "X #210hello");
    EXPECT_EQ(e.code, Error::SyntaxError);
    EXPECT_EQ(e.text, "Too few DBL data");
    // The refusal must also leave the count at 0, or the parser would take the next message for
    // block data.
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);
}

TEST_F(Arguments, NewUnitEndsAnEarlierBlockContinuation) {
    convert({&m_bytes}, "X #210hello");
    EXPECT_EQ(m_parser.m_setMoreBytes, 5u);
    // convert() does not execute the command, so the test sets the continuation handler by hand.
    // The next unit has to drop both the count and this handler.
    m_parser.m_SetfuncForMoreBytes = [](ArgList*, const IndexVector&, const Values&) { return Error::Info(); };
    // Numbers given to the same byte list leave its stale count alone: nothing is expected.
    EXPECT_EQ(convert({&m_bytes}, "X 1,2").code, Error::NoError);
    EXPECT_EQ(m_parser.m_setMoreBytes, 0u);
    EXPECT_FALSE(m_parser.m_SetfuncForMoreBytes);
}

TEST_F(Arguments, TooManyArgumentsBeforeConvertingTheExtraOne) {
    Error::Info const e = convert({&m_int}, "X 1,notanumber");
    // The second argument is no number either, so a conversion attempt would have given "Number
    // expected". This code proves that the missing parameter is noticed first.
    EXPECT_EQ(e.code, Error::UnexpectedNumberOfParameters);
    EXPECT_EQ(e.text, "");
    ASSERT_EQ(m_values.size(), 1u);  // what was converted stays
    EXPECT_EQ(convert({}, "X 1").code, Error::UnexpectedNumberOfParameters);
}

TEST_F(Arguments, EventConsumesItsArgument) {
    EXPECT_EQ(convert({&m_event}, "X whatever").code, Error::NoError);
    EXPECT_TRUE(m_values.empty());
    EXPECT_EQ(convert({&m_event, &m_int}, "X whatever,3").code, Error::NoError);
    // An event uses up its argument but adds no value, so values and parameters do not share
    // positions: the integer is the second parameter, yet its value is at index 0.
    ASSERT_EQ(m_values.size(), 1u);
    EXPECT_EQ(std::get<int32_t>(m_values[0]), 3);
}

TEST_F(Arguments, FirstConversionErrorEndsTheWalk) {
    struct Case {
        std::vector<Parameter*> parameters;
        const char* message;
        Error::errnumber code;
        const char* text;
        // How many values remain after the failure: those of the parameters completed before it.
        std::size_t values;
    };
    // In "X 1,x2" the 1 stays, but in "X ON,BAD,OFF" the ON is lost, because a list delivers its
    // value only as a whole. #13hello announces three bytes but brings five, so the block does not
    // end where its argument does.
    Case const cases[] = {
        {{&m_int, &m_int}, "X 1,x2", Error::SyntaxError, "Number expected", 1},
        {{&m_limited}, "X 11", Error::IllegalParameterValue, "Value out of range", 0},
        {{&m_keyword}, "X MAYBE", Error::SyntaxError, "Illegal mnemonic", 0},
        {{&m_string}, "X \"abc'", Error::SyntaxError, "string delimiter expected", 0},
        {{&m_list}, "X ON,BAD,OFF", Error::SyntaxError, "Illegal mnemonic", 0},
        {{&m_bytes}, "X #13hello", Error::SyntaxError, "Definite length block", 0},
        {{&m_double}, "X 1.5", Error::SyntaxError, "unhandled data type", 0},
        // An empty argument is converted like any other text.
        {{&m_int, &m_int}, "X ,2", Error::SyntaxError, "Number expected", 0},
    };
    for (auto const& c : cases) {
        Error::Info const e = convert(c.parameters, c.message);
        EXPECT_EQ(e.code, c.code) << c.message;
        EXPECT_EQ(e.text, c.text) << c.message;
        EXPECT_EQ(m_values.size(), c.values) << c.message;
    }
}

TEST_F(Arguments, FormatHandlersStoreByParameterId) {
    MnemonicParameter order{{1}, &m_onOff, "OFF"};
    ArgList args{&order};
    Value result;

    // The handlers choose the parser field by the parameter's id: 0 is m_byteOrder, 1 is
    // m_dataFormat. The test sets the id itself to reach each case.
    order.m_id = 0;
    m_parser.setValueParser(&args, {0}, {Value(int32_t{1})});
    EXPECT_EQ(m_parser.m_byteOrder, 1);
    m_parser.getValueParser(&args, {0}, {}, result);
    EXPECT_EQ(std::get<int32_t>(result), 1);

    order.m_id = 1;
    m_parser.setValueParser(&args, {0}, {Value(int32_t{1})});
    EXPECT_EQ(m_parser.m_dataFormat, 1);

    order.m_id = 7;
    // Both fields hold 1 at this point, so sending 0 would show if an unknown id were stored
    // anywhere.
    m_parser.setValueParser(&args, {0}, {Value(int32_t{0})});
    EXPECT_EQ(m_parser.m_byteOrder, 1);
    EXPECT_EQ(m_parser.m_dataFormat, 1);
    // A fresh value is needed: `result` still holds the 1 read above and could not show that
    // nothing was written.
    Value untouched;
    EXPECT_EQ(m_parser.getValueParser(&args, {0}, {}, untouched).code, Error::NoError);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(untouched));

    // Bound handlers reach this parser.
    order.m_id = 0;
    // m_byteOrder is still 1, so the 0 proves that the call through the function object reached
    // this very parser instance.
    m_parser.m_setValueParserFunc(&args, {0}, {Value(int32_t{0})});
    EXPECT_EQ(m_parser.m_byteOrder, 0);
}

}  // namespace
