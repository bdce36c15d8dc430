// The directory trees to which a server confines a user's operations. The client programs never add a root, and
// with no roots every check passes; the roots themselves are the server's.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/shared_data.h"

namespace kyv {

// One document root, as the list uses it.
class KyvdDocumentRoot {
  public:
    virtual ~KyvdDocumentRoot() = default;
    virtual std::unique_ptr<KyvdDocumentRoot> clone() const = 0;
    // Whether the path lies in this root; `reason` may receive why not.
    virtual bool contains(std::wstring_view path, std::uint16_t& reason) const = 0;
    // Whether this root grants the access of `kind` to the file.
    virtual bool grants(std::wstring_view file, int kind, std::wstring_view path, bool flag) const = 0;
    virtual bool is_compatible_with(const KyvdDocumentRoot& other) const = 0;
    virtual void apply(std::int64_t value) = 0;
    // The user's home directory, once the server has found it; a root that is not relative to it ignores it.
    virtual void take_home(std::wstring_view /*home*/) {}
    // Whether the home may serve the operation of `word`: by default, when it lies in this root.
    virtual bool accepts_home(std::wstring_view home, std::uint32_t /*word*/) const {
        std::uint16_t ignored = 0;
        return contains(home, ignored);
    }
};

class KyvdDocumentRoots : public NotSharedData<KyvdDocumentRoots> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdDocumentRoots";

    // check_pair's reasons
    static constexpr std::uint16_t outside_every_root = 1;
    static constexpr std::uint16_t incompatible_roots = 2;

    KyvdDocumentRoots() = default;
    KyvdDocumentRoots(const KyvdDocumentRoots& other);
    KyvdDocumentRoots& operator=(const KyvdDocumentRoots& other);
    KyvdDocumentRoots(KyvdDocumentRoots&&) noexcept = default;
    KyvdDocumentRoots& operator=(KyvdDocumentRoots&&) noexcept = default;

    // Appends a clone; the caller keeps its own.
    virtual void add_root(const KyvdDocumentRoot& root);
    virtual void apply_to_roots(std::int64_t value);
    // Both paths must lie in roots, and the root of `a` must be compatible with the root of `b`; otherwise false with
    // the reason. No roots: true, and the reason is left alone.
    virtual bool check_pair(std::wstring_view a, std::wstring_view b, std::uint16_t& reason, bool flag) const;
    // True when some root grants the access, or when there are no roots.
    virtual bool check_path(std::wstring_view file, int kind, std::wstring_view path, bool flag) const;
    // Hands the user's home directory to every root.
    void take_home(std::wstring_view home);
    // True when some root accepts the home for the operation of `word`, or when there are no roots.
    bool accepts_home(std::wstring_view home, std::uint32_t word) const;

    std::size_t size() const noexcept { return roots_.size(); }

  private:
    std::vector<std::unique_ptr<KyvdDocumentRoot>> roots_;
};

}  // namespace kyv
