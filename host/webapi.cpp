// The stand-in host's request and response, and its port check.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/webapi.h"
#include "sim/sim.h"

namespace QARN {

struct APIRequest::Impl {
    Json::Value params;
};

APIRequest::APIRequest(const Json::Value &params) : impl_(new Impl{params}) {}

APIRequest::~APIRequest()
{
    delete impl_;
}

Json::Value APIRequest::GetParam(const std::string &name, const Json::Value &defaultValue) const
{
    if (name.empty()) {
        return impl_->params;
    }
    if (!impl_->params.isObject()) {
        return defaultValue;
    }
    const Json::Value *found = impl_->params.find(name.data(), name.data() + name.size());
    return found && !found->isNull() ? *found : defaultValue;
}

namespace {

// The answer's data is kept as the compact JSON text that jsoncpp's compact
// writer gives for it, written once while the module answers: that text is
// what the host sends, so it is never rendered a second time, and a large
// answer is not held as a second tree of values. Data() parses the text
// back; the text alone does not tell an unsigned integer from a signed one,
// so the positions of the unsigned ones among the integers are kept beside
// it. An answer whose text would not give back the same value (a string
// that is not UTF-8, a real that is not finite) is kept as a value instead.

// jsoncpp's compact writer, one per thread, for the rare pieces that the
// text writer leaves to it (reals, and strings that need escapes).
Json::StreamWriter &CompactWriter()
{
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    return *writer;
}

void AppendJsoncppText(std::string &out, const Json::Value &value)
{
    thread_local std::ostringstream text;
    text.str(std::string());
    text.clear();
    CompactWriter().write(value, &text);
    out += text.str();
}

// Whether jsoncpp writes a byte between quotes unchanged: printable ASCII
// other than a quote or a backslash.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes()
    {
        for (int c = 0x20; c < 0x7F; ++c) {
            plain[c] = c != '"' && c != '\\';
        }
    }
};
constexpr PlainBytes kPlainBytes;

bool IsPlainText(const char *begin, const char *end)
{
    for (const char *at = begin; at != end; ++at) {
        if (!kPlainBytes.plain[static_cast<unsigned char>(*at)]) {
            return false;
        }
    }
    return true;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF): only then does jsoncpp's text of
// them read back as the same bytes.
bool IsUtf8(const unsigned char *at, const unsigned char *end)
{
    while (at != end) {
        unsigned char c = *at++;
        if (c < 0x80) {
            continue;
        }
        int more = 0;
        unsigned int point = 0;
        unsigned int least = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, point = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, point = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, point = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (end - at < more) {
            return false;
        }
        for (int i = 0; i < more; ++i, ++at) {
            if ((*at & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (*at & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
    }
    return true;
}

// The positions of the unsigned integers among an answer's integers, in
// order: the first few inside the response itself, so that a small answer
// with an unsigned port costs no allocation.
class UnsignedMarks {
public:
    void Add(size_t position)
    {
        if (count_ < kInline) {
            inline_[count_] = position;
        } else {
            more_.push_back(position);
        }
        ++count_;
    }
    size_t size() const { return count_; }
    size_t operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    void clear()
    {
        count_ = 0;
        std::vector<size_t>().swap(more_);
    }

private:
    static constexpr size_t kInline = 8;
    size_t inline_[kInline] = {};
    size_t count_ = 0;
    std::vector<size_t> more_;
};

// Writes the compact text of a value, and notes which of its integers are
// unsigned and whether the text reads back as the same value. The text is
// written through a cursor into the string's own bytes, grown by doubling,
// and cut to its length at the end.
class TextWriter {
public:
    TextWriter(std::string &out, UnsignedMarks &unsignedAt)
        : out_(out), unsignedAt_(unsignedAt)
    {
        out_.resize(kFirstSize);
    }
    // A large text gives back what its last doubling left unused: the
    // answer is held until it is sent.
    ~TextWriter()
    {
        out_.resize(at_);
        if (at_ > kFirstSize && out_.capacity() - at_ > at_ / 4) {
            out_.shrink_to_fit();
        }
    }

    bool Exact() const { return exact_; }

    void Write(const Json::Value &value)
    {
        switch (value.type()) {
        case Json::nullValue:
            Put("null", 4);
            return;
        case Json::booleanValue:
            if (value.asBool()) {
                Put("true", 4);
            } else {
                Put("false", 5);
            }
            return;
        case Json::intValue:
            ++integers_;
            PutNumber(value.asLargestInt());
            return;
        case Json::uintValue:
            unsignedAt_.Add(integers_++);
            PutNumber(value.asLargestUInt());
            return;
        case Json::realValue:
            if (!std::isfinite(value.asDouble())) {
                exact_ = false;
            }
            PutJsoncppText(value);
            return;
        case Json::stringValue: {
            const char *begin = nullptr;
            const char *end = nullptr;
            value.getString(&begin, &end);
            PutQuoted(begin, end, '\0');
            return;
        }
        case Json::arrayValue: {
            Put('[');
            bool first = true;
            for (const Json::Value &item : value) {
                if (!first) {
                    Put(',');
                }
                first = false;
                Write(item);
            }
            Put(']');
            return;
        }
        case Json::objectValue: {
            // Members in the value's order, which is jsoncpp's sorted order.
            Put('{');
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) {
                    Put(',');
                }
                first = false;
                const char *end = nullptr;
                const char *name = member.memberName(&end);
                PutQuoted(name, end, ':');
                Write(*member);
            }
            Put('}');
            return;
        }
        }
    }

private:
    static constexpr size_t kFirstSize = 1024;

    char *Room(size_t size)
    {
        if (out_.size() - at_ < size) {
            out_.resize(std::max(out_.size() * 2, at_ + size));
        }
        char *room = &out_[at_];
        at_ += size;
        return room;
    }

    void Put(char c) { *Room(1) = c; }

    void Put(const char *bytes, size_t size) { memcpy(Room(size), bytes, size); }

    template <typename Number>
    void PutNumber(Number number)
    {
        char digits[24];
        auto written = std::to_chars(digits, digits + sizeof(digits), number);
        Put(digits, static_cast<size_t>(written.ptr - digits));
    }

    void PutJsoncppText(const Json::Value &value)
    {
        std::string text;
        AppendJsoncppText(text, value);
        Put(text.data(), text.size());
    }

    // A quoted string as jsoncpp writes it, then `after` unless it is '\0'.
    void PutQuoted(const char *begin, const char *end, char after)
    {
        const size_t length = static_cast<size_t>(end - begin);
        if (IsPlainText(begin, end)) {
            char *room = Room(length + (after ? 3 : 2));
            room[0] = '"';
            memcpy(room + 1, begin, length);
            room[length + 1] = '"';
            if (after) {
                room[length + 2] = after;
            }
            return;
        }
        if (!IsUtf8(reinterpret_cast<const unsigned char *>(begin),
                    reinterpret_cast<const unsigned char *>(end))) {
            exact_ = false;
        }
        PutJsoncppText(Json::Value(begin, end));
        if (after) {
            Put(after);
        }
    }

    std::string &out_;
    UnsignedMarks &unsignedAt_;
    size_t at_ = 0;
    size_t integers_ = 0;
    bool exact_ = true;
};

// Gives the integers that were unsigned their type again, in the order
// the text writer counted them (the parse keeps the members' order).
class UnsignedRestorer {
public:
    explicit UnsignedRestorer(const UnsignedMarks &unsignedAt) : unsignedAt_(unsignedAt) {}

    void Restore(Json::Value &value)
    {
        switch (value.type()) {
        case Json::intValue:
        case Json::uintValue:
            if (next_ < unsignedAt_.size() && unsignedAt_[next_] == integers_) {
                value = Json::Value(value.asLargestUInt());
                ++next_;
            }
            ++integers_;
            return;
        case Json::arrayValue:
        case Json::objectValue:
            for (Json::Value &item : value) {
                Restore(item);
            }
            return;
        default:
            return;
        }
    }

private:
    const UnsignedMarks &unsignedAt_;
    size_t next_ = 0;
    size_t integers_ = 0;
};

bool ParseOwnText(const std::string &text, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    // The text is the writer's own; it nests no deeper than the value it
    // was written from did.
    builder["stackLimit"] = 1 << 20;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

}  // namespace

struct APIResponse::Impl {
    int answers = 0;
    bool success = false;
    int code = 0;
    // The data's compact text, until the first Data() turns it into `data`.
    std::string text;
    UnsignedMarks unsignedAt;
    bool decoded = false;
    Json::Value data;

    void Keep(const Json::Value &value)
    {
        text.clear();
        unsignedAt.clear();
        {
            TextWriter writer(text, unsignedAt);
            writer.Write(value);
            decoded = !writer.Exact();
        }
        data = decoded ? value : Json::Value();
        if (decoded) {
            std::string().swap(text);
        }
    }
};

APIResponse::APIResponse() : impl_(new Impl) {}

APIResponse::~APIResponse()
{
    delete impl_;
}

// The first answer is the one sent; a second answer is a fault of the
// module, counted and reported.
void APIResponse::SetSuccess(const Json::Value &data)
{
    if (impl_->answers++ > 0) {
        fprintf(stderr, "host: the module answered the same request again (success)\n");
        return;
    }
    impl_->success = true;
    impl_->Keep(data);
}

void APIResponse::SetError(int code, const Json::Value &data)
{
    if (impl_->answers++ > 0) {
        fprintf(stderr, "host: the module answered the same request again (error %d)\n", code);
        return;
    }
    impl_->success = false;
    impl_->code = code;
    impl_->Keep(data);
}

int APIResponse::AnswerCount() const
{
    return impl_->answers;
}

bool APIResponse::IsSuccess() const
{
    return impl_->success;
}

int APIResponse::ErrorCode() const
{
    return impl_->code;
}

const Json::Value &APIResponse::Data() const
{
    if (!impl_->decoded) {
        impl_->data = Json::Value();
        if (!impl_->text.empty() && ParseOwnText(impl_->text, impl_->data)) {
            UnsignedRestorer(impl_->unsignedAt).Restore(impl_->data);
        }
        impl_->decoded = true;
        std::string().swap(impl_->text);
        impl_->unsignedAt.clear();
    }
    return impl_->data;
}

void APIResponse::AppendDataText(std::string &out) const
{
    if (impl_->decoded) {
        AppendJsoncppText(out, impl_->data);
    } else if (impl_->text.empty()) {
        out += "null";
    } else {
        out += impl_->text;
    }
}

}  // namespace QARN

namespace WebUtils {

// A registry that cannot be read counts as a conflict: the port is refused
// rather than handed out blindly.
int IsPortConflict(const char *service, int first, int last)
{
    return qarnsim::PortRegistryConflict(service, first, last) != 0 ? 1 : 0;
}

}  // namespace WebUtils
