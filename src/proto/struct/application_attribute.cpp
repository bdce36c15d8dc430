#include "proto/struct/application_attribute.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {
namespace {
constexpr std::wstring_view attribute_owner = L"_kyv::proto::KyvpApplicationAttribute";
}

void ApplicationAttributeBody::set_value_as_string(ByteView text) {
    value.assign(text.begin(), text.end());
    value_type = static_cast<std::uint8_t>(AttributeType::string);
}

void ApplicationAttributeBody::set_integer(AttributeType t, std::uint64_t v, std::size_t width) {
    if (value_type != 0) throw ivra::IvraIllegalStateException(std::wstring(owner));
    value.resize(width);
    for (std::size_t i = 0; i < width; ++i) value[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    value_type = static_cast<std::uint8_t>(t);
}

void ApplicationAttributeBody::set_value_as_uint8(std::uint8_t v) {
    set_integer(AttributeType::uint8, v, 1);
}
void ApplicationAttributeBody::set_value_as_uint16(std::uint16_t v) {
    set_integer(AttributeType::uint16, v, 2);
}
void ApplicationAttributeBody::set_value_as_uint32(std::uint32_t v) {
    set_integer(AttributeType::uint32, v, 4);
}
void ApplicationAttributeBody::set_value_as_uint64(std::uint64_t v) {
    set_integer(AttributeType::uint64, v, 8);
}

ByteView ApplicationAttributeBody::get_string_value() const {
    if (value_type != static_cast<std::uint8_t>(AttributeType::string)) {
        throw ivra::IvraIllegalStateException(std::wstring(owner));
    }
    return value;
}

std::uint64_t ApplicationAttributeBody::integer(AttributeType t, std::size_t width) const {
    if (value_type != static_cast<std::uint8_t>(t) || value.size() != width) {
        throw ivra::IvraIllegalStateException(std::wstring(owner));
    }
    std::uint64_t v = 0;
    for (std::uint8_t byte : value) v = v << 8 | byte;
    return v;
}

void ApplicationAttributeBody::write(WireWriter& out) const {
    out.u8(value_type).u8(id).sized16(value);
}

ApplicationAttributeBody ApplicationAttributeBody::read(WireReader& in) {
    return {.value_type = in.u8(), .id = in.u8(), .value = in.sized16()};
}

void ApplicationAttributes::add_attr_as_string(std::uint8_t id, std::wstring text, bool replace) {
    std::lock_guard lock(mutex_);
    if (auto found = by_id_.find(id); found != by_id_.end()) {
        if (!replace) throw ivra::IvraIllegalStateException(std::wstring(owner));
        if (found->second->type != AttributeType::string) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
        found->second->value = text;
        ivra::log_debug(owner, L"add_attr_as_string updated id=%u, %ls", unsigned{id}, text);
        return;
    }
    list_.push_back({.type = AttributeType::string, .id = id, .value = text});
    by_id_[id] = &list_.back();
    ivra::log_debug(owner, L"add_attr_as_string added id=%u, %ls", unsigned{id}, text);
}

void ApplicationAttributes::add_integer(std::uint8_t id, AttributeType type, std::uint64_t v) {
    std::lock_guard lock(mutex_);
    if (by_id_.contains(id)) throw ivra::IvraIllegalStateException(std::wstring(owner));
    list_.push_back({.type = type, .id = id, .value = v});
    by_id_[id] = &list_.back();
    switch (type) {
        case AttributeType::uint8:
            ivra::log_debug(owner, L"add_attr_as_uint8 added id=%u, %u", unsigned{id}, static_cast<unsigned>(v));
            break;
        case AttributeType::uint16:
            ivra::log_debug(owner, L"add_attr_as_uint16 added : id=%u, %u", unsigned{id}, static_cast<unsigned>(v));
            break;
        case AttributeType::uint32:
            ivra::log_debug(owner, L"add_attr_as_uint32 added id=%u, %u", unsigned{id}, static_cast<unsigned>(v));
            break;
        default:
            ivra::log_debug(owner, L"add_attr_as_uint64 added id=%u, %llu", unsigned{id},
                            static_cast<unsigned long long>(v));
            break;
    }
}

void ApplicationAttributes::put_string(std::uint8_t id, std::wstring text) {
    if (id >= attribute_first_free) return add_attr_as_string(id, std::move(text), false);
    if (id == attribute_application_name) return add_attr_as_string(id, std::move(text), true);
    throw ivra::IvraIllegalArgumentException(std::wstring(owner));
}

void ApplicationAttributes::put_integer(std::uint8_t id, AttributeType type, std::uint64_t v) {
    if (id < attribute_first_free) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    add_integer(id, type, v);
}

std::optional<ApplicationAttribute> ApplicationAttributes::find_attr(std::uint8_t id) const {
    std::lock_guard lock(mutex_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return std::nullopt;
    return *found->second;
}

std::wstring ApplicationAttributes::application_name() const {
    auto attribute = find_attr(attribute_application_name);
    if (!attribute) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (attribute->type != AttributeType::string) throw ivra::IvraIllegalStateException(std::wstring(attribute_owner));
    return std::get<std::wstring>(attribute->value);
}

std::vector<ApplicationAttribute> ApplicationAttributes::attributes() const {
    std::lock_guard lock(mutex_);
    return {list_.begin(), list_.end()};
}

}  // namespace kyv::proto
