// The two modules that turn accepted files into data for the session. The generator reads each accepted file
// through its reader into chunks of the session's content block size (with a per-chunk digest, and the whole-file
// digest on the last chunk, where asked) and queues them; the supplier drains that queue into the session,
// dropping chunks of files that are no longer in flight and accounting every chunk against its file. With the
// supplier skipped the generator feeds the session itself.
//
// A file of n bytes goes out as full chunks, a last chunk with the rest, and an empty final chunk at offset n; an
// empty file as one final chunk at 0; a directory, link, device, special file or marker as one empty final chunk
// marked as a file operation. One step reads at most 128 MiB of one file, so aborts and new block sizes are seen
// in time. Memory stays level: the chunk queue and the session's queue are bounded by the buffering capacity.
//
// Threads: each module on its own thread; notify_block_size on the session's thread (under the runner mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/transfer/common/data_chunk.h"
#include "driver/transfer/common/notified_block_size.h"
#include "driver/transfer/initiator/file_finder.h"
#include "driver/transfer/initiator/initiator_module.h"
#include "runtime/security/hash_wrapper.h"

namespace kyv::driver::transfer::initiator {

// One block of file content in flight; it owns its content and digest buffers.
class KyvdtiDataChunk : public KyvdtDataChunk {
  public:
    KyvdtiDataChunk(std::uint32_t seq, std::uint64_t position, std::unique_ptr<std::uint8_t[]> data,
                    std::uint64_t size);
    void set_header_digest(std::uint8_t type, std::vector<std::uint8_t> bytes);

    std::unique_ptr<std::uint8_t[]> data;
    std::vector<std::uint8_t> header_bytes;
    bool direct_io = false;
    std::uint32_t alignment = 0;
    bool flush_at_once = false;
};

class KyvdtiDataChunkGenerator : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator:KyvdiDataChunkGenerator";
    static constexpr std::uint64_t step_limit = 0x8000000;
    static constexpr std::uint32_t fallback_chunk_size = 65536;

    KyvdtiDataChunkGenerator();
    ~KyvdtiDataChunkGenerator() override;

    void set_port(KyvdtiSessionPort* port) noexcept { port_ = port; }
    void set_source(KyvdtiFileQueue* accepted, const KyvdModuleState* requester) noexcept {
        accepted_ = accepted;
        requester_state_ = requester;
    }
    KyvdtDataChunkQueue& chunk_queue() noexcept { return chunks_; }
    bool direct_feed() const noexcept { return direct_feed_; }
    void setup();
    void notify_block_size(std::uint32_t size);
    std::uint32_t max_chunk_size();

  protected:
    std::uint8_t perform() override;
    void on_run_end() override;

  private:
    bool begin_file();
    void end_file(std::uint16_t reason, bool read_completely, bool notify);
    void fail_file(std::uint16_t reason);
    std::uint64_t make_dchunk(KyvdtFileReader& reader, bool& end_of_file);
    void offer_dchunk(std::unique_ptr<KyvdtiDataChunk> chunk);
    // Asks the receiver to write the chunk with direct I/O, giving its alignment unit, when both ends use direct
    // I/O, unless dynamic direct I/O leaves a file's last `remaining` bytes below the threshold to buffered I/O.
    void ask_direct_io(KyvdtiDataChunk& chunk, std::uint64_t remaining);
    std::uint8_t finish_generation(std::uint8_t result);
    KyvdtiSessionPort& port() const;

    KyvdtiSessionPort* port_ = nullptr;
    KyvdtiFileQueue* accepted_ = nullptr;
    const KyvdModuleState* requester_state_ = nullptr;
    KyvdtDataChunkQueue chunks_;
    KyvdtiFilePtr current_;
    bool not_begun_ = false;
    std::uint64_t position_ = 0;
    std::mutex size_mutex_;             // guards max_chunk_
    KyvdtNotifiedBlockSize max_chunk_;  // the content block size; a new one applies from the next chunk
    std::unique_ptr<util::KyvuHashWrapper> chunk_digest_;
    std::uint8_t chunk_digest_type_ = 0;
    std::unique_ptr<util::KyvuHashWrapper> file_digest_;
    std::uint8_t file_digest_type_ = 0;
    std::vector<std::uint8_t> noio_data_;
    std::uint64_t noio_length_ = 0;
    std::uint64_t rotation_ = 0;
    bool first_file_ = true;
    bool direct_feed_ = false;
};

class KyvdtiDataChunkSupplier : public KyvdtiModule {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::initiator::KyvdiDataChunkSupplier";

    KyvdtiDataChunkSupplier();
    void set_port(KyvdtiSessionPort* port) noexcept { port_ = port; }
    void set_source(KyvdtDataChunkQueue* chunks, const KyvdModuleState* generator) noexcept {
        chunks_ = chunks;
        generator_state_ = generator;
    }

  protected:
    std::uint8_t perform() override;
    void on_run_end() override;

  private:
    KyvdtiFilePtr validate_dchunk(const KyvdtiDataChunk& chunk);
    std::uint8_t finish_supply(std::uint8_t result);

    KyvdtiSessionPort* port_ = nullptr;
    KyvdtDataChunkQueue* chunks_ = nullptr;
    const KyvdModuleState* generator_state_ = nullptr;
};

// Hands a chunk to the session; while there is no room, waits `wait_usec` (0: 16 ms) and tries again. An abort of
// the transfer meanwhile raises the aborted KyvdException.
void offer_to_session(KyvdtiSessionPort& port, KyvdtiManager& manager, std::unique_ptr<KyvdtiDataChunk> chunk,
                      std::uint32_t wait_usec, std::wstring_view owner);

}  // namespace kyv::driver::transfer::initiator
