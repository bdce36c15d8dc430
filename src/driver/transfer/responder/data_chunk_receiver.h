// The first step of received content on its way to the disk. The receiver runs on the session's receiving
// thread: it finds the file a chunk belongs to, accepts the chunk only for a file that was accepted, of the kind
// the file announced and at the position where its data stands, counts it against the in-flight budget and queues
// it for the writer, waiting while the queue is full (the receiving side's back-pressure).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "driver/module_state.h"
#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/common/driver_statistics.h"
#include "driver/transfer/responder/responder_manager.h"

namespace kyv::driver::transfer::responder {

// A received chunk; it keeps the buffer its data lies in.
class KyvdtrDataChunk : public KyvdtDataChunk {
  public:
    std::shared_ptr<const void> storage;
};

class KyvdtrDataChunkReceiver {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::responder::KyvdrDataChunkReceiver";

    KyvdtrDataChunkReceiver();
    void set_manager(KyvdtrManager* manager) noexcept { manager_ = manager; }
    void setup();
    // On the session's thread. A chunk that no accepted file expects is answered 0x9005 and dropped.
    void notify_dchunk(std::unique_ptr<KyvdtrDataChunk> chunk);
    // The sending side's data module has finished.
    void notify_fin();
    KyvdtDataChunkQueue& queue() noexcept { return queue_; }
    KyvdModuleState& state() noexcept { return state_; }
    // Chunks and bytes queued, bytes seen and the time spent taking them (receiver_counter).
    KyvdtRecordCopy copy_statistics() const { return statistics_.copy(); }

  private:
    void refuse(std::uint32_t seq, const KyvdtrFilePtr& file, const wchar_t* why);

    KyvdtrManager* manager_ = nullptr;
    KyvdtDataChunkQueue queue_;
    KyvdModuleState state_;
    KyvdtModuleRecord statistics_;
    std::atomic<bool> finished_{false};
    // The files refused here: they have had their one error answer and left the maps, and what the sender still
    // had in flight for them is dropped unanswered. Session thread only.
    std::unordered_set<std::uint32_t> refused_;
};

}  // namespace kyv::driver::transfer::responder
