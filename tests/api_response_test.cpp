// The web server's response: the answer's data text is what jsoncpp's
// compact writer gives for the module's value, and Data() gives back that
// value with every type it had (an unsigned integer stays unsigned).
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "platform/webapi.h"

namespace {

std::string JsoncppText(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Equal with the same type at every level; jsoncpp's == also compares
// types, but says nothing about where two values differ.
void ExpectSameValue(const Json::Value &expected, const Json::Value &actual,
                     const std::string &where = "data")
{
    ASSERT_EQ(expected.type(), actual.type()) << where;
    if (expected.isArray()) {
        ASSERT_EQ(expected.size(), actual.size()) << where;
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
            ExpectSameValue(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
        }
    } else if (expected.isObject()) {
        ASSERT_EQ(expected.getMemberNames(), actual.getMemberNames()) << where;
        for (const std::string &name : expected.getMemberNames()) {
            ExpectSameValue(expected[name], actual[name], where + "." + name);
        }
    } else if (expected.isDouble() && std::isnan(expected.asDouble())) {
        EXPECT_TRUE(std::isnan(actual.asDouble())) << where;
    } else if (expected.isDouble()) {
        // Bit for bit: -0.0 is not 0.0.
        EXPECT_EQ(std::signbit(expected.asDouble()), std::signbit(actual.asDouble())) << where;
        EXPECT_EQ(expected.asDouble(), actual.asDouble()) << where;
    } else {
        EXPECT_EQ(expected, actual) << where;
    }
}

Json::Value Object(std::initializer_list<std::pair<std::string, Json::Value>> members)
{
    Json::Value object(Json::objectValue);
    for (const auto &member : members) {
        object[member.first] = member.second;
    }
    return object;
}

Json::Value Array(std::initializer_list<Json::Value> items)
{
    Json::Value array(Json::arrayValue);
    for (const Json::Value &item : items) {
        array.append(item);
    }
    return array;
}

struct DataCase {
    const char *name;
    Json::Value value;
};

std::vector<DataCase> DataCases()
{
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"null", Json::Value()},
        {"an empty object", Json::Value(Json::objectValue)},
        {"an empty array", Json::Value(Json::arrayValue)},
        {"a settings record",
         Object({{"enable_ftp", true},
                 {"portnum", 21},
                 {"custom_port", "55536:55899"},
                 {"ext_ip", ""},
                 {"timeout", Json::Value(300u)},
                 {"utf8_mode", 1}})},
        {"integers at their ends",
         Array({Json::Value(Json::Int64(std::numeric_limits<Json::Int64>::min())),
                Json::Value(Json::Int64(std::numeric_limits<Json::Int64>::max())),
                Json::Value(Json::UInt64(std::numeric_limits<Json::UInt64>::max())),
                Json::Value(0u), Json::Value(0), Json::Value(-1), Json::Value(22u)})},
        {"unsigned integers among signed ones, nested",
         Object({{"a", Array({1, Json::Value(2u), Object({{"x", Json::Value(3u)}, {"y", 4}})})},
                 {"b", Json::Value(5u)},
                 {"c", -6}})},
        {"reals", Array({0.5, -0.0, 1e300, 0.1, 3.0, -2.25e-10})},
        {"strings that need escapes",
         Array({"quote \" backslash \\", "tab\tnewline\n", std::string("nul\0byte", 8),
                "\x01\x1f", "slash /"})},
        {"UTF-8 text", Array({"caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82"})},
        {"member names that need escapes",
         Object({{"with \"quote\"", 1}, {"caf\xc3\xa9", 2}, {"", 3}})},
        {"deep nesting", Array({Array({Array({Object({{"k", Array({Json::Value(7u)})}})})})})},
        // Text that would not read back as the same value.
        {"bytes that are not UTF-8",
         Array({"\xff\xfe", "\xc0\x80", "\xed\xa0\x80", "\xc3", "ok", Json::Value(9u)})},
        {"reals that are not finite",
         Object({{"inf", inf}, {"minus", -inf}, {"nan", std::nan("")}, {"n", Json::Value(1u)}})},
    };
}

class ApiResponseData : public ::testing::TestWithParam<size_t> {};

TEST_P(ApiResponseData, TextIsJsoncppsAndDataIsTheValueItself)
{
    const DataCase c = DataCases()[GetParam()];
    SCOPED_TRACE(c.name);
    {
        QARN::APIResponse response;
        response.SetSuccess(c.value);
        std::string text = "{\"success\":true,\"data\":";
        response.AppendDataText(text);
        EXPECT_EQ(text, "{\"success\":true,\"data\":" + JsoncppText(c.value));
        ExpectSameValue(c.value, response.Data());
        // After Data(), the text is the same.
        std::string again;
        response.AppendDataText(again);
        EXPECT_EQ(again, JsoncppText(c.value));
    }
    {
        // Data() first, as the module's tests read it, then the text.
        QARN::APIResponse response;
        response.SetError(1902, c.value);
        EXPECT_FALSE(response.IsSuccess());
        EXPECT_EQ(response.ErrorCode(), 1902);
        ExpectSameValue(c.value, response.Data());
        std::string text;
        response.AppendDataText(text);
        EXPECT_EQ(text, JsoncppText(c.value));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, ApiResponseData, ::testing::Range<size_t>(0, DataCases().size()));

TEST(ApiResponse, TheFirstAnswerCountsAndLaterOnesChangeNothing)
{
    QARN::APIResponse response;
    response.SetSuccess(Object({{"portnum", Json::Value(21u)}}));
    response.SetError(1901, Json::Value("late"));
    response.SetSuccess(Json::Value("later"));
    EXPECT_EQ(response.AnswerCount(), 3);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), 0);
    std::string text;
    response.AppendDataText(text);
    EXPECT_EQ(text, "{\"portnum\":21}");
    ExpectSameValue(Object({{"portnum", Json::Value(21u)}}), response.Data());
}

TEST(ApiResponse, NoAnswerYetHasNullData)
{
    QARN::APIResponse response;
    EXPECT_EQ(response.AnswerCount(), 0);
    EXPECT_TRUE(response.Data().isNull());
    std::string text;
    response.AppendDataText(text);
    EXPECT_EQ(text, "null");
}

TEST(ApiResponse, TheTextIsAppendedAfterWhatTheBufferHolds)
{
    // Larger than any first guess of the text's size, so that it grows.
    Json::Value rules(Json::arrayValue);
    for (int i = 0; i < 2000; ++i) {
        rules.append(Object({{"user", "user" + std::to_string(i)},
                             {"path", "/share/folder/" + std::to_string(i)},
                             {"id", Json::Value(static_cast<unsigned>(i))}}));
    }
    const Json::Value data = Object({{"rules", rules}, {"total", Json::Value(2000u)}});
    QARN::APIResponse response;
    response.SetSuccess(data);
    std::string text = "head:";
    response.AppendDataText(text);
    EXPECT_EQ(text, "head:" + JsoncppText(data));
    ExpectSameValue(data, response.Data());
}

}  // namespace
