#include "runtime/security/hash_wrapper.h"

#include <algorithm>

#include "runtime/log.h"
#include "runtime/security/exception.h"
#include "runtime/security/random.h"

namespace kyv::util {
namespace {
constexpr wchar_t owner[] = L"_kyv::util::KyvuHashWrapper";

template <class T>
std::unique_ptr<KyvuHashWrapper> wrap(std::unique_ptr<T> object) {
    if (!object) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraStdException(owner, L"Internal error.");
    }
    return std::make_unique<KyvuHashWrapper>(std::move(object));
}

template <class T>
std::unique_ptr<T> non_null(std::unique_ptr<T> object) {
    if (!object) throw ivra::IvraNullPointerException(owner, L"The hash object is null.");
    return object;
}

// A fresh object by name, an unknown algorithm becoming IvraRuntimeException with the cause.
template <class T>
std::unique_ptr<T> fresh(std::wstring_view name) {
    try {
        return T::get_instance(name);
    } catch (const ivra::IvraUnknownAlgorithmException& e) {
        throw ivra::IvraRuntimeException(owner, L"The algorithm is not available.", e);
    }
}
}  // namespace

std::unique_ptr<KyvuHashWrapper> KyvuHashWrapper::create(std::unique_ptr<ivra::IvraMessageDigest> digest) {
    return wrap(std::move(digest));
}
std::unique_ptr<KyvuHashWrapper> KyvuHashWrapper::create(std::unique_ptr<ivra::IvraChecksum> checksum) {
    return wrap(std::move(checksum));
}
std::unique_ptr<KyvuHashWrapper> KyvuHashWrapper::create(std::unique_ptr<ivra::IvraNonCryptographicHash> hash) {
    return wrap(std::move(hash));
}

KyvuHashWrapper::KyvuHashWrapper(std::unique_ptr<ivra::IvraMessageDigest> digest)
    : digest_(non_null(std::move(digest))) {
    algorithm_ = digest_->get_algorithm();
}
KyvuHashWrapper::KyvuHashWrapper(std::unique_ptr<ivra::IvraChecksum> checksum)
    : checksum_(non_null(std::move(checksum))) {
    algorithm_ = checksum_->get_algorithm();
}
KyvuHashWrapper::KyvuHashWrapper(std::unique_ptr<ivra::IvraNonCryptographicHash> hash)
    : hash_(non_null(std::move(hash))) {
    algorithm_ = hash_->get_algorithm();
}

std::unique_ptr<KyvuHashWrapper> KyvuHashWrapper::clone() const {
    if (hash_) return create(fresh<ivra::IvraNonCryptographicHash>(algorithm_));
    if (checksum_) return create(fresh<ivra::IvraChecksum>(algorithm_));
    if (digest_) return create(fresh<ivra::IvraMessageDigest>(algorithm_));
    ivra::log_info_always(owner, L"Internal error.");
    throw ivra::IvraStdException(owner, L"Internal error.");
}

ivra::IvraHashTransformation& KyvuHashWrapper::held() const {
    if (hash_) return *hash_;
    if (checksum_) return *checksum_;
    if (digest_) return *digest_;
    ivra::log_info_always(owner, L"Internal error.");
    throw ivra::IvraStdException(owner, L"Internal error.");
}

std::size_t KyvuHashWrapper::get_length() const {
    return held().get_digest_length();
}
void KyvuHashWrapper::reset() {
    held().reset();
}
void KyvuHashWrapper::update(ivra::ByteView data) {
    held().update(data);
}

std::size_t KyvuHashWrapper::digest(ivra::MutableByteView out) {
    if (checksum_) {
        if (out.data() == nullptr || out.size() < 4) {
            throw ivra::IvraInsufficientBufferException(owner, L"Insufficient buffer to save checksum value.", 4);
        }
        std::uint32_t value = checksum_->get_value();
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        return 4;
    }
    return held().digest(out);
}

}  // namespace kyv::util

namespace kyv::security {
namespace {
constexpr wchar_t manager_owner[] = L"_kyv::security::KyvsHashManager";
constexpr wchar_t utility_owner[] = L"_kyv::security::KyvsUtility";

template <class T>
std::unique_ptr<util::KyvuHashWrapper> wrapper_of(std::wstring_view name) {
    try {
        return util::KyvuHashWrapper::create(T::get_instance(name));
    } catch (const ivra::IvraUnknownAlgorithmException& e) {
        throw ivra::IvraRuntimeException(manager_owner, L"The algorithm is not available.", e);
    }
}
}  // namespace

std::unique_ptr<KyvsHashManager> KyvsHashManager::create(std::wstring data_integrity, std::wstring file_digest) {
    static constexpr const wchar_t* accepted[] = {L"SHA-1",      L"SHA-224",    L"SHA-256", L"SHA-384",   L"SHA-512",
                                                  L"RIPEMD-256", L"RIPEMD-320", L"Tiger",   L"Whirlpool", L"MD5"};
    if (!data_integrity.empty() &&
        std::none_of(std::begin(accepted), std::end(accepted), [&](const wchar_t* a) { return data_integrity == a; })) {
        throw ivra::IvraIllegalArgumentException(manager_owner, L"The data integrity algorithm is not supported.");
    }
    return std::unique_ptr<KyvsHashManager>(new KyvsHashManager(std::move(data_integrity), std::move(file_digest)));
}

std::unique_ptr<util::KyvuHashWrapper> KyvsHashManager::create_wrapper(std::wstring_view name) {
    if (name.empty()) return nullptr;
    if (ivra::IvraMessageDigest::is_supported_algorithm(name)) return wrapper_of<ivra::IvraMessageDigest>(name);
    if (ivra::IvraNonCryptographicHash::is_supported_algorithm(name)) {
        return wrapper_of<ivra::IvraNonCryptographicHash>(name);
    }
    if (ivra::IvraChecksum::is_supported_algorithm(name)) return wrapper_of<ivra::IvraChecksum>(name);
    throw ivra::IvraIllegalArgumentException(manager_owner,
                                             L"The hash algorithm is not supported: " + std::wstring(name));
}

namespace utility {

void generate_random(ivra::MutableByteView out) {
    if (out.size() % 4 != 0) {
        throw ivra::IvraIllegalArgumentException(utility_owner, L"The random length must be a multiple of 4.");
    }
    ivra::random_bytes(out);
}

std::size_t compute_digest(std::wstring_view name, ivra::ByteView first, ivra::ByteView second, ivra::ByteView third,
                           ivra::MutableByteView out) {
    std::unique_ptr<ivra::IvraMessageDigest> md;
    try {
        md = ivra::IvraMessageDigest::get_instance(name);
    } catch (const ivra::IvraUnknownAlgorithmException& e) {
        throw ivra::IvraRuntimeException(utility_owner, L"The digest algorithm is not available.", e);
    }
    std::size_t length = md->get_digest_length();
    if (out.data() == nullptr || out.size() < length) {
        throw ivra::IvraInsufficientBufferException(utility_owner, L"Insufficient buffer to save digest value.",
                                                    length);
    }
    md->update(first);
    if (!second.empty()) md->update(second);
    if (!third.empty()) md->update(third);
    return md->digest(out);
}

bool verify_digest(std::wstring_view name, ivra::ByteView first, ivra::ByteView second, ivra::ByteView third,
                   ivra::ByteView expected) {
    std::size_t length = 0;
    try {
        compute_digest(name, first, second, third, {});
    } catch (const ivra::IvraInsufficientBufferException& e) {
        length = e.needed();
    }
    ivra::SecureBytes actual(length);
    compute_digest(name, first, second, third, actual);
    return ivra::constant_time_equals(actual, expected);
}

}  // namespace utility
}  // namespace kyv::security
