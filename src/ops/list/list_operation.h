// The list operation as kyv-ls runs it: operation code 3, -q (the name of the server's listing command) and -o (its
// options), remote path operands or --host alone, and the server's listing printed as it comes, with its exit code.
#pragma once

#include <memory>

#include "ops/framework/remote_operation.h"
#include "ops/framework/remote_spi.h"

namespace kyv::_prop {

// The list operation's part of a command's properties: the remote paths to list, whether to ask for the name of
// the server's listing command instead, and the options passed to that command.
class KyvListRawProperties final : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvListRawProperties";

    KyvListRawProperties() = default;
    // Works on `store`; copies the fields of `from`, or takes the defaults without it.
    KyvListRawProperties(KyvnInitiatorTransferProperties& store, const KyvListRawProperties* from)
        : KyvOperationProperties(store, from == nullptr) {
        if (from != nullptr) copy_fields(*from);
    }
    KyvListRawProperties(const KyvListRawProperties& other) = default;
    KyvListRawProperties& operator=(const KyvListRawProperties&) = delete;
    ~KyvListRawProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override {
        return std::make_unique<KyvListRawProperties>(*this);
    }
    // The path at `index`, from 0; past the end IvraIllegalArgumentException.
    const std::wstring& get_path(std::size_t index) const { return ops::operand_at(paths, index, class_name); }

    std::vector<std::wstring> paths;
    bool query_flag = false;
    std::wstring options_text;

  private:
    void copy_fields(const KyvListRawProperties& from) {
        query_flag = from.query_flag;
        options_text = from.options_text;
        paths = from.paths;
    }
};

}  // namespace kyv::_prop

namespace kyv::command {
class KyvListRawCommandProperties final
    : public ops::KyvOperationCommandProperties<KyvListRawCommandProperties, _prop::KyvListRawProperties> {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvListRawCommandProperties";
    KyvListRawCommandProperties() = default;
    KyvListRawCommandProperties(const KyvListRawCommandProperties&) = default;
    ~KyvListRawCommandProperties() override = default;
};
}  // namespace kyv::command

namespace kyv::ops::list {

// Option-word bit: ask for the name of the listing command instead of a listing.
inline constexpr std::uint32_t query = 0x1;

const ClientOperation& operation();

// The run's operands and options that the properties give: the paths, the query flag as the option word and the
// options text.
KyvnRemoteEndPoint::Request request_of(const command::KyvListRawCommandProperties& properties);

}  // namespace kyv::ops::list
