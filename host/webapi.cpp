// The stand-in host's request and response, and its port check.
#include <cstdio>
#include <cstring>
#include <string>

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

// The answer's data is kept in a compact encoding rather than as a second
// tree of values: a large answer (a hundred thousand chroot rules) is not
// held twice. The encoding keeps every value's type (an unsigned 22 stays
// unsigned) and is turned back into a value on the first Data().
//   tag byte, then: int: zigzag varint; uint: varint; real: 8 bytes;
//   string: varint length and bytes; array: varint count and items;
//   object: varint count and (name, value) pairs, a name being a null tag,
//   a varint length and the bytes.
enum Tag : unsigned char {
    kNull, kFalse, kTrue, kInt, kUInt, kReal, kString, kArray, kObject,
};

// Appends a tag and a varint in one step.
void PutTagged(std::string &out, Tag tag, unsigned long long value)
{
    char bytes[12];
    size_t length = 0;
    bytes[length++] = static_cast<char>(tag);
    while (value >= 0x80) {
        bytes[length++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes[length++] = static_cast<char>(value);
    out.append(bytes, length);
}

// Appends a length and the bytes; `tag` kString for a string value, or no
// tag (kNull) for a member name.
void PutBytes(std::string &out, Tag tag, const char *begin, const char *end)
{
    PutTagged(out, tag, static_cast<unsigned long long>(end - begin));
    out.append(begin, end);
}

size_t VarintSize(unsigned long long value)
{
    size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

// The number of bytes that Encode appends for `value`, so that the
// encoding is made in one buffer of its exact size.
size_t EncodedSize(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
    case Json::booleanValue:
        return 1;
    case Json::intValue: {
        long long number = value.asInt64();
        return 1 + VarintSize((static_cast<unsigned long long>(number) << 1) ^
                              static_cast<unsigned long long>(number >> 63));
    }
    case Json::uintValue:
        return 1 + VarintSize(value.asUInt64());
    case Json::realValue:
        return 1 + sizeof(double);
    case Json::stringValue: {
        const char *begin = nullptr;
        const char *end = nullptr;
        value.getString(&begin, &end);
        size_t length = static_cast<size_t>(end - begin);
        return 1 + VarintSize(length) + length;
    }
    case Json::arrayValue: {
        size_t size = 1 + VarintSize(value.size());
        for (const Json::Value &item : value) {
            size += EncodedSize(item);
        }
        return size;
    }
    case Json::objectValue: {
        size_t size = 1 + VarintSize(value.size());
        for (auto member = value.begin(); member != value.end(); ++member) {
            const char *end = nullptr;
            const char *name = member.memberName(&end);
            size_t length = static_cast<size_t>(end - name);
            size += 1 + VarintSize(length) + length + EncodedSize(*member);
        }
        return size;
    }
    }
    return 1;
}

void Encode(const Json::Value &value, std::string &out)
{
    switch (value.type()) {
    case Json::nullValue:
        out += static_cast<char>(kNull);
        return;
    case Json::booleanValue:
        out += static_cast<char>(value.asBool() ? kTrue : kFalse);
        return;
    case Json::intValue: {
        long long number = value.asInt64();
        PutTagged(out, kInt, (static_cast<unsigned long long>(number) << 1) ^
                                 static_cast<unsigned long long>(number >> 63));
        return;
    }
    case Json::uintValue:
        PutTagged(out, kUInt, value.asUInt64());
        return;
    case Json::realValue: {
        double number = value.asDouble();
        char bytes[sizeof(number)];
        memcpy(bytes, &number, sizeof(number));
        out += static_cast<char>(kReal);
        out.append(bytes, sizeof(bytes));
        return;
    }
    case Json::stringValue: {
        const char *begin = nullptr;
        const char *end = nullptr;
        value.getString(&begin, &end);
        PutBytes(out, kString, begin, end);
        return;
    }
    case Json::arrayValue:
        PutTagged(out, kArray, value.size());
        for (const Json::Value &item : value) {
            Encode(item, out);
        }
        return;
    case Json::objectValue:
        PutTagged(out, kObject, value.size());
        for (auto member = value.begin(); member != value.end(); ++member) {
            const char *end = nullptr;
            const char *name = member.memberName(&end);
            PutBytes(out, kNull, name, end);
            Encode(*member, out);
        }
        return;
    }
}

// A reader of an encoding, from its start; the text is our own, so it is
// well formed.
class EncodingReader {
protected:
    explicit EncodingReader(const std::string &in) : in_(in) {}

    unsigned long long Varint()
    {
        unsigned long long value = 0;
        int shift = 0;
        while (true) {
            unsigned char byte = static_cast<unsigned char>(in_[at_++]);
            value |= static_cast<unsigned long long>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) {
                return value;
            }
            shift += 7;
        }
    }

    const std::string &in_;
    size_t at_ = 0;
};

// Reads back what Encode wrote.
class Decoder : private EncodingReader {
public:
    explicit Decoder(const std::string &in) : EncodingReader(in) {}

    void Decode(Json::Value &out)
    {
        unsigned char tag = static_cast<unsigned char>(in_[at_++]);
        switch (tag) {
        case kNull:
            out = Json::Value();
            return;
        case kFalse:
        case kTrue:
            out = Json::Value(tag == kTrue);
            return;
        case kInt: {
            unsigned long long zigzag = Varint();
            out = Json::Value(static_cast<Json::Int64>((zigzag >> 1) ^ (~(zigzag & 1) + 1)));
            return;
        }
        case kUInt:
            out = Json::Value(static_cast<Json::UInt64>(Varint()));
            return;
        case kReal: {
            double number = 0;
            memcpy(&number, in_.data() + at_, sizeof(number));
            at_ += sizeof(number);
            out = Json::Value(number);
            return;
        }
        case kString: {
            size_t length = static_cast<size_t>(Varint());
            out = Json::Value(in_.data() + at_, in_.data() + at_ + length);
            at_ += length;
            return;
        }
        case kArray: {
            Json::ArrayIndex count = static_cast<Json::ArrayIndex>(Varint());
            out = Json::Value(Json::arrayValue);
            out.resize(count);
            for (Json::ArrayIndex i = 0; i < count; ++i) {
                Decode(out[i]);
            }
            return;
        }
        default: {
            unsigned long long count = Varint();
            out = Json::Value(Json::objectValue);
            for (unsigned long long i = 0; i < count; ++i) {
                ++at_;  // the name's tag
                size_t length = static_cast<size_t>(Varint());
                std::string name(in_.data() + at_, length);
                at_ += length;
                Decode(out[name]);
            }
            return;
        }
        }
    }

};


// jsoncpp's compact text of one value, for the rare pieces that the text
// renderer leaves to it (reals, and strings that need escapes).
std::string JsoncppText(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Whether jsoncpp writes the bytes between quotes unchanged: printable
// ASCII without a quote or a backslash.
bool IsPlainText(const char *begin, const char *end)
{
    for (const char *at = begin; at != end; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Appends a quoted string as jsoncpp writes it.
void AppendQuoted(std::string &out, const char *begin, const char *end)
{
    if (IsPlainText(begin, end)) {
        out += '"';
        out.append(begin, end);
        out += '"';
        return;
    }
    out += JsoncppText(Json::Value(begin, end));
}

// Writes the compact JSON text of an encoding straight from its bytes,
// the same text that jsoncpp's compact writer gives for the decoded value
// (members in the encoding's order, which is jsoncpp's sorted order), so a
// large answer is never built as a tree of values a second time.
class TextRenderer : private EncodingReader {
public:
    TextRenderer(const std::string &in, std::string &out) : EncodingReader(in), out_(out) {}

    void Render()
    {
        unsigned char tag = static_cast<unsigned char>(in_[at_++]);
        switch (tag) {
        case kNull:
            out_ += "null";
            return;
        case kFalse:
            out_ += "false";
            return;
        case kTrue:
            out_ += "true";
            return;
        case kInt: {
            unsigned long long zigzag = Varint();
            out_ += std::to_string(static_cast<long long>((zigzag >> 1) ^ (~(zigzag & 1) + 1)));
            return;
        }
        case kUInt:
            out_ += std::to_string(Varint());
            return;
        case kReal: {
            double number = 0;
            memcpy(&number, in_.data() + at_, sizeof(number));
            at_ += sizeof(number);
            out_ += JsoncppText(Json::Value(number));
            return;
        }
        case kString: {
            size_t length = static_cast<size_t>(Varint());
            AppendQuoted(out_, in_.data() + at_, in_.data() + at_ + length);
            at_ += length;
            return;
        }
        case kArray: {
            unsigned long long count = Varint();
            out_ += '[';
            for (unsigned long long i = 0; i < count; ++i) {
                if (i > 0) {
                    out_ += ',';
                }
                Render();
            }
            out_ += ']';
            return;
        }
        default: {
            unsigned long long count = Varint();
            out_ += '{';
            for (unsigned long long i = 0; i < count; ++i) {
                if (i > 0) {
                    out_ += ',';
                }
                ++at_;  // the name's tag
                size_t length = static_cast<size_t>(Varint());
                AppendQuoted(out_, in_.data() + at_, in_.data() + at_ + length);
                at_ += length;
                out_ += ':';
                Render();
            }
            out_ += '}';
            return;
        }
        }
    }

private:
    std::string &out_;
};

}  // namespace

struct APIResponse::Impl {
    int answers = 0;
    bool success = false;
    int code = 0;
    // The data as encoded, until the first Data() turns it into `data`.
    std::string encoded;
    bool decoded = false;
    Json::Value data;

    void Keep(const Json::Value &value)
    {
        std::string().swap(encoded);
        encoded.reserve(EncodedSize(value));
        Encode(value, encoded);
        decoded = false;
        data = Json::Value();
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
        if (!impl_->encoded.empty()) {
            Decoder(impl_->encoded).Decode(impl_->data);
        }
        impl_->decoded = true;
        std::string().swap(impl_->encoded);
    }
    return impl_->data;
}

void APIResponse::AppendDataText(std::string &out) const
{
    if (impl_->decoded) {
        out += JsoncppText(impl_->data);
    } else if (impl_->encoded.empty()) {
        out += "null";
    } else {
        // The text is about as long as the encoding; one growth at most.
        out.reserve(out.size() + impl_->encoded.size() + impl_->encoded.size() / 4 + 16);
        TextRenderer(impl_->encoded, out).Render();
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
