// The transfer's two questions, answered by a program's interaction handler: overwrite an existing destination
// file, and transfer a file at all. One handler serves both sides. An answer that throws is logged and taken as no
// (no overwrite; skip the file). A handler that stops handling its question: IvraIllegalStateException.
#pragma once

#include <memory>
#include <string_view>

#include "api/events.h"
#include "driver/transfer/common/interaction_events.h"

namespace kyv::_mod {

namespace interaction = driver::transfer::interaction;

class KyvdtOverwriteConfirmationEventAPIHandler final : public interaction::KyvdtOverwriteConfirmationEventHandler {
  public:
    KyvdtOverwriteConfirmationEventAPIHandler(kyv::evt::transfer::KyvTransferInteractionHandler* user,
                                              std::wstring_view owner)
        : user_(user), owner_(owner) {}
    std::unique_ptr<interaction::KyvdtOverwriteConfirmationEventResponse> respond(
        interaction::KyvdtOverwriteConfirmationEvent& event) override;

  private:
    kyv::evt::transfer::KyvTransferInteractionHandler* user_;
    std::wstring_view owner_;
};

class KyvdTransferFileFilterEventHandlerAPI final : public interaction::KyvdTransferFileFilterEventHandler {
  public:
    KyvdTransferFileFilterEventHandlerAPI(kyv::evt::transfer::KyvTransferInteractionHandler* user,
                                          std::wstring_view owner)
        : user_(user), owner_(owner) {}
    std::unique_ptr<interaction::KyvdTransferFileFilterEventResponse> respond(
        interaction::KyvdTransferFileFilterEvent& event) override;

  private:
    kyv::evt::transfer::KyvTransferInteractionHandler* user_;
    std::wstring_view owner_;
};

inline constexpr std::wstring_view initiator_overwrite_owner = L"kyv::_mod::KyvdtiOverwriteConfirmationEventAPIHandler";
inline constexpr std::wstring_view responder_overwrite_owner = L"kyv::_mod::KyvdtrOverwriteConfirmationEventAPIHandler";
inline constexpr std::wstring_view initiator_filter_owner = L"kyv::_mod::KyvdiTransferFileFilterEventHandlerAPI";
inline constexpr std::wstring_view responder_filter_owner = L"kyv::_mod::KyvdrTransferFileFilterEventHandlerAPI";

}  // namespace kyv::_mod
