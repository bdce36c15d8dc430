// Application attributes: small typed facts each end tells the other (id 1: the text naming the client
// application). One ApplicationAttribute body (25) carries one attribute; the set keeps a session's attributes,
// or its peer's, in insertion order.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "proto/struct/body.h"

namespace kyv::proto {

enum class AttributeType : std::uint8_t { string = 1, uint8 = 2, uint16 = 3, uint32 = 4, uint64 = 5 };

// Ids from 64 up are free for applications; below 64 only id 1, a string, is defined.
constexpr std::uint8_t attribute_application_name = 1;
constexpr std::uint8_t attribute_first_free = 64;

struct ApplicationAttributeBody {
    static constexpr BodyType type = BodyType::application_attribute;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint8_t value_type = 0;
    std::uint8_t id = 0;
    Bytes value;  // string bytes in the session's encoding, or a big-endian integer of its width

    void set_value_as_string(ByteView text);
    // Refused with IvraIllegalStateException when the body already holds a value.
    void set_value_as_uint8(std::uint8_t v);
    void set_value_as_uint16(std::uint16_t v);
    void set_value_as_uint32(std::uint32_t v);
    void set_value_as_uint64(std::uint64_t v);
    // Refused with IvraIllegalStateException when the body holds no value, a value of another type, or an
    // integer whose length is not its width.
    ByteView get_string_value() const;
    std::uint8_t get_value_as_uint8() const { return static_cast<std::uint8_t>(integer(AttributeType::uint8, 1)); }
    std::uint16_t get_value_as_uint16() const { return static_cast<std::uint16_t>(integer(AttributeType::uint16, 2)); }
    std::uint32_t get_value_as_uint32() const { return static_cast<std::uint32_t>(integer(AttributeType::uint32, 4)); }
    std::uint64_t get_value_as_uint64() const { return integer(AttributeType::uint64, 8); }

    void write(WireWriter& out) const;
    static ApplicationAttributeBody read(WireReader& in);
    bool operator==(const ApplicationAttributeBody&) const = default;

  private:
    void set_integer(AttributeType t, std::uint64_t v, std::size_t width);
    std::uint64_t integer(AttributeType t, std::size_t width) const;
};

struct ApplicationAttribute {
    AttributeType type = AttributeType::string;
    std::uint8_t id = 0;
    std::variant<std::wstring, std::uint64_t> value;
};

// Thread-safe: every operation holds the set's mutex.
class ApplicationAttributes {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::KyvpApplicationAttributes";

    // An existing id: IvraIllegalStateException unless replace; IvraIllegalArgumentException when it is no string.
    void add_attr_as_string(std::uint8_t id, std::wstring text, bool replace);
    // An existing id: IvraIllegalStateException.
    void add_attr_as_uint8(std::uint8_t id, std::uint8_t v) { add_integer(id, AttributeType::uint8, v); }
    void add_attr_as_uint16(std::uint8_t id, std::uint16_t v) { add_integer(id, AttributeType::uint16, v); }
    void add_attr_as_uint32(std::uint8_t id, std::uint32_t v) { add_integer(id, AttributeType::uint32, v); }
    void add_attr_as_uint64(std::uint8_t id, std::uint64_t v) { add_integer(id, AttributeType::uint64, v); }

    // The adders for a peer's attributes, which keep to the id ranges (IvraIllegalArgumentException).
    void put_string(std::uint8_t id, std::wstring text);
    void put_uint8(std::uint8_t id, std::uint8_t v) { put_integer(id, AttributeType::uint8, v); }
    void put_uint16(std::uint8_t id, std::uint16_t v) { put_integer(id, AttributeType::uint16, v); }
    void put_uint32(std::uint8_t id, std::uint32_t v) { put_integer(id, AttributeType::uint32, v); }
    void put_uint64(std::uint8_t id, std::uint64_t v) { put_integer(id, AttributeType::uint64, v); }

    std::optional<ApplicationAttribute> find_attr(std::uint8_t id) const;
    // String attribute 1; IvraIllegalStateException when missing or not a string.
    std::wstring application_name() const;
    // A copy of the attributes in insertion order.
    std::vector<ApplicationAttribute> attributes() const;

  private:
    void add_integer(std::uint8_t id, AttributeType type, std::uint64_t v);
    void put_integer(std::uint8_t id, AttributeType type, std::uint64_t v);

    mutable std::mutex mutex_;
    std::list<ApplicationAttribute> list_;                           // guarded by mutex_
    std::unordered_map<std::uint8_t, ApplicationAttribute*> by_id_;  // guarded by mutex_
};

}  // namespace kyv::proto
