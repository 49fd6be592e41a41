// The password hashing (libcrypt) and ACL (libacl) calls of live mode,
// loaded at their first use rather than at every start of qarn-webapi.
//
// Only live mode calls them (an account's password, a share's rights), but
// as needed libraries they were mapped and relocated by every exec, about
// a tenth of a plain "get". These definitions stand in for the libraries'
// own in this program, so the linker (--as-needed) no longer lists them;
// the first call opens the library and every call goes on to its function.
// When the library cannot be opened the call fails as the library's would
// on an error: a null result, or -1, with errno ENOSYS.
#include <cerrno>
#include <crypt.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/acl.h>

namespace {

// The function `name` of the library `file`, opened once; null when either
// is missing.
void *LibraryFunction(const char *file, void *&handle, std::once_flag &once, const char *name)
{
    std::call_once(once, [&] { handle = dlopen(file, RTLD_NOW | RTLD_LOCAL); });
    return handle ? dlsym(handle, name) : nullptr;
}

void *gAcl = nullptr;
std::once_flag gAclOnce;
void *gCrypt = nullptr;
std::once_flag gCryptOnce;

template <typename Function>
Function *Acl(const char *name)
{
    return reinterpret_cast<Function *>(LibraryFunction("libacl.so.1", gAcl, gAclOnce, name));
}

template <typename Function>
Function *Crypt(const char *name)
{
    return reinterpret_cast<Function *>(LibraryFunction("libcrypt.so.1", gCrypt, gCryptOnce, name));
}

}  // namespace

extern "C" {

acl_t acl_from_text(const char *text)
{
    auto *real = Acl<acl_t(const char *)>("acl_from_text");
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    return real(text);
}

int acl_free(void *object)
{
    auto *real = Acl<int(void *)>("acl_free");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(object);
}

int acl_valid(acl_t acl)
{
    auto *real = Acl<int(acl_t)>("acl_valid");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(acl);
}

int acl_set_fd(int fd, acl_t acl)
{
    auto *real = Acl<int(int, acl_t)>("acl_set_fd");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, acl);
}

int acl_set_file(const char *path, acl_type_t type, acl_t acl)
{
    auto *real = Acl<int(const char *, acl_type_t, acl_t)>("acl_set_file");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, type, acl);
}

char *crypt_r(const char *phrase, const char *setting, struct crypt_data *data)
{
    auto *real = Crypt<char *(const char *, const char *, struct crypt_data *)>("crypt_r");
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    return real(phrase, setting, data);
}

char *crypt_gensalt_rn(const char *prefix, unsigned long count, const char *random, int size,
                       char *output, int outputSize)
{
    auto *real =
        Crypt<char *(const char *, unsigned long, const char *, int, char *, int)>("crypt_gensalt_rn");
    if (!real) {
        errno = ENOSYS;
        return nullptr;
    }
    return real(prefix, count, random, size, output, outputSize);
}

}  // extern "C"
