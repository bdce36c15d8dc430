#include "proto/struct/body_chain.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kyv::proto {
namespace {

using Reader = Body (*)(WireReader&, const BodyPrefix&);

template <std::size_t I>
Body read_alternative(WireReader& in, const BodyPrefix& prefix) {
    using T = std::variant_alternative_t<I, Body>;
    return Body(std::in_place_index<I>, read_body<T>(in, prefix));
}

// One reader per body code; nullptr for codes that name no body.
constexpr std::array<Reader, 128> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    std::array<Reader, 128> table{};
    ((table[code(std::variant_alternative_t<I, Body>::type)] = &read_alternative<I>), ...);
    return table;
}
(std::make_index_sequence<std::variant_size_v<Body>>{});

constexpr std::wstring_view chain_owner = L"_kyv::proto::msg::_struct::body::KyvpStructExtensionBodyChainElement";

}  // namespace

BodyType type_of(const Body& body) {
    return std::visit([](const auto& b) { return std::decay_t<decltype(b)>::type; }, body);
}

bool is_body_type(std::uint8_t c) noexcept {
    return c < readers.size() && readers[c] != nullptr;
}

void write_body(WireWriter& out, const Body& body, BodyType next) {
    std::visit([&](const auto& b) { write_body(out, b, next); }, body);
}

Body read_body(WireReader& in, BodyType type, BodyType& next) {
    if (!is_body_type(code(type))) {
        ivra::log_info(chain_owner, L"Unexpected extension body : %u", unsigned{code(type)});
        structure_error(chain_owner, L"Unexpected extension body : " + std::to_wstring(code(type)));
    }
    const BodyPrefix prefix = BodyPrefix::read(in);
    next = prefix.next;
    return readers[code(type)](in, prefix);
}

void write_chain(WireWriter& out, std::span<const Body> chain, BodyType last_next) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        write_body(out, chain[i], i + 1 < chain.size() ? type_of(chain[i + 1]) : last_next);
    }
}

std::size_t chain_length(std::span<const Body> chain) {
    std::size_t length = 0;
    for (const Body& body : chain) length += std::visit([](const auto& b) { return padded_length(b); }, body);
    return length;
}

BodyChain read_chain(WireReader& in, BodyType first, std::span<const BodyType> accepted) {
    BodyChain chain;
    BodyType type = first;
    while (type != BodyType::end) {
        if (!accepted.empty() && std::ranges::find(accepted, type) == accepted.end()) {
            ivra::log_info(chain_owner, L"Unexpected extension body : %u", unsigned{code(type)});
            structure_error(chain_owner, L"Unexpected extension body : " + std::to_wstring(code(type)));
        }
        BodyType next = BodyType::end;
        chain.push_back(read_body(in, type, next));
        type = next;
    }
    return chain;
}

}  // namespace kyv::proto
