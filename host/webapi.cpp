// The stand-in host's request and response, and its port check.
#include <cstdio>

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

struct APIResponse::Impl {
    int answers = 0;
    bool success = false;
    int code = 0;
    Json::Value data;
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
    impl_->data = data;
}

void APIResponse::SetError(int code, const Json::Value &data)
{
    if (impl_->answers++ > 0) {
        fprintf(stderr, "host: the module answered the same request again (error %d)\n", code);
        return;
    }
    impl_->success = false;
    impl_->code = code;
    impl_->data = data;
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
    return impl_->data;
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
