// The POSIX-like attributes of a file and their record, this project's own format:
//
//   u8 type (0x80), then big-endian: u32 presence word, then the present fields in the order of their bits:
//   0x80000000 mode with the type bits (u16)        0x01000000 Windows attribute bits (u32)
//   0x40000000 owner id (u32)                       0x00800000 size (u64)
//   0x20000000 group id (u32)                       0x00400000 device number (u64)
//   0x10000000 modification time (i64 s, u32 ns)    0x00080000 owner name (u16 length, bytes)
//   0x08000000 access time (i64 s, u32 ns)          0x00040000 group name (u16 length, bytes)
//   0x02000000 creation time (i64 s, u32 ns)        0x00001000 source mode for keeping executability (u16)
//
// The type byte travels beside the record bytes. A record of another type counts as one with no fields; a short
// record of this type, or one with bits of no known field, is malformed. Names are bytes in the host encoding.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/bytes.h"

namespace ivra::platform {
struct FileStatus;
class DirectoryHandle;
}  // namespace ivra::platform

namespace ivra {

// A moment as the file system keeps it.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    auto operator<=>(const FileTime&) const = default;
};

namespace attr {
inline constexpr std::uint8_t posix_type = 0x80;
inline constexpr std::uint32_t mode = 0x80000000;
inline constexpr std::uint32_t uid = 0x40000000;
inline constexpr std::uint32_t gid = 0x20000000;
inline constexpr std::uint32_t mtime = 0x10000000;
inline constexpr std::uint32_t atime = 0x08000000;
inline constexpr std::uint32_t wn_ctime = 0x02000000;
inline constexpr std::uint32_t wn_attr = 0x01000000;
inline constexpr std::uint32_t size = 0x00800000;
inline constexpr std::uint32_t device = 0x00400000;
inline constexpr std::uint32_t owner_name = 0x00080000;
inline constexpr std::uint32_t group_name = 0x00040000;
inline constexpr std::uint32_t exec_keep = 0x00001000;
inline constexpr std::uint32_t known =
    mode | uid | gid | mtime | atime | wn_ctime | wn_attr | size | device | owner_name | group_name | exec_keep;
// Windows attribute bit 0: read-only. Here every file is "archive" and none "hidden".
inline constexpr std::uint32_t wn_read_only = 0x01;
inline constexpr std::uint32_t wn_archive = 0x20;
}  // namespace attr

// The fields of a record; a field is present when it holds a value.
struct AttributeFields {
    std::optional<std::uint16_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<FileTime> mtime;
    std::optional<FileTime> atime;
    std::optional<FileTime> wn_ctime;
    std::optional<std::uint32_t> wn_attr;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> device;
    std::optional<std::string> owner_name;
    std::optional<std::string> group_name;
    std::optional<std::uint16_t> exec_keep_mode;

    std::uint32_t presence() const noexcept;
    bool operator==(const AttributeFields&) const = default;
};

class IvraFileAttributes {
  public:
    // Nothing loaded: every getter raises IvraIllegalStateException.
    IvraFileAttributes() = default;
    // Decodes a received record; IvraIllegalArgumentException when it is malformed.
    IvraFileAttributes(std::uint8_t type, ByteView bytes) { load_bytes(type, bytes); }
    static IvraFileAttributes create(std::uint8_t type, ByteView bytes) { return {type, bytes}; }
    explicit IvraFileAttributes(AttributeFields fields) { set_posix(std::move(fields)); }

    void load_bytes(std::uint8_t type, ByteView bytes);
    void set_posix(AttributeFields fields);
    // Reads a path's attributes: mode, ids, times and the Windows bits always; size, device number and the names
    // when `options` holds their presence bits (a device number only for a device file). `follow_links` false
    // describes a symbolic link itself.
    void load_stat(const std::wstring& path, std::uint32_t options, bool follow_links);
    // The same from a status already taken.
    void load_status(const platform::FileStatus& status, std::uint32_t options);
    // Applies the record to a path: owner (by name, else by id), mode, times. A symbolic link gets its owner and
    // times, never a mode. Read-only clears the write bits; the creation time is never set. An owner that the
    // process may not give, or a group of which it is no member, is logged and left while the rest is applied;
    // other failures raise IvraSecurityException, IvraStdException or IvraIOException.
    void save(const std::wstring& path) const;
    // The same for the entry `name` of an open directory; `path` names it in errors. With `status`, the entry as
    // the caller has just seen it (links not followed) is not looked at again; true when `status` then describes
    // the entry as this left it (owner, mode, times; not the change time), false when only a new look would.
    bool save_at(const platform::DirectoryHandle& directory, const std::string& name, const std::wstring& path,
                 platform::FileStatus* status = nullptr) const;
    // The same, with errors naming the entry by `path` normalised (normalize_path), which is done only for an error.
    bool save_at_normalized(const platform::DirectoryHandle& directory, const std::string& name,
                            const std::wstring& path, platform::FileStatus* status = nullptr) const;

    bool loaded() const noexcept { return fields_.has_value(); }
    // Records are always written in this project's own type.
    std::uint8_t get_type() const noexcept { return attr::posix_type; }
    // The record's bytes after the type byte.
    Bytes to_bytes() const;

    const AttributeFields& fields() const;
    std::uint32_t get_flags() const { return fields().presence(); }
    std::uint32_t get_mode() const { return fields().mode.value_or(0); }
    std::uint32_t get_uid() const { return fields().uid.value_or(0); }
    std::uint32_t get_gid() const { return fields().gid.value_or(0); }
    std::uint64_t get_size() const { return fields().size.value_or(0); }
    std::uint64_t get_device() const { return fields().device.value_or(0); }
    std::uint32_t get_wn_attr() const { return fields().wn_attr.value_or(0); }
    FileTime get_mtime() const { return fields().mtime.value_or(FileTime{}); }
    FileTime get_atime() const { return fields().atime.value_or(FileTime{}); }
    FileTime get_wn_ctime() const { return fields().wn_ctime.value_or(FileTime{}); }

    // Replace the owner (group) name by a new one, in the host encoding; the owner (group) id must be present.
    void replace_by_owner_name(std::wstring_view name);
    void replace_by_group_name(std::wstring_view name);
    // Replace the owner (group) id; that id must be present.
    void replace_by_uid(std::uint32_t uid);
    void replace_by_gid(std::uint32_t gid);

    // One line: "flags=0x... mode=...(rwxr-xr-x) uid=... gid=... size=... mtime=s.ns ...", present fields only.
    std::wstring to_string() const;

  private:
    // `path_of` () gives the path that errors name.
    template <typename Entry, typename PathOf>
    bool apply(const Entry& entry, const PathOf& path_of, platform::FileStatus* known) const;

    AttributeFields& mutable_fields();

    std::optional<AttributeFields> fields_;
};

// The nine-character rwx form of a mode's permission bits, "-" for an unset bit (s, S, t, T for the special bits).
std::wstring permission_text(std::uint32_t mode);

// "Keep executability": the destination's mode with x added wherever r is set when the source mode is executable,
// and every x cleared otherwise.
std::uint32_t keep_executability(std::uint32_t destination_mode, std::uint32_t source_mode) noexcept;

}  // namespace ivra
