// The sending side's outgoing file requests: one bundling queue per request kind (pre-confirm 1, confirm 2,
// abort 4), each building multiple file request messages bounded by item count, encoded bytes and the summed sizes
// of the files they announce. The file requester describes each entry in a FileRequestOffer; the queue turns it
// into the wire item. Like every bundling queue it runs under its adapter's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/transfer/session/bundling_queue.h"

namespace kyv::driver::transfer::session {

enum class FileRequestKind : std::uint8_t { pre_confirm = 1, confirm = 2, abort = 4 };

// One directory entry that a pre-confirm request carries (the directories of a path the receiver must create).
struct DirectoryEntryOffer {
    std::uint8_t attribute_kind = 0;
    ivra::Bytes attribute;  // the entry's attribute record
    std::wstring name;      // host form
};

// One entry as the file requester describes it. The fields a kind does not carry are ignored: a confirm has no
// path, no directories and no source index; an abort carries only the sequence number and the reason.
struct FileRequestOffer {
    std::uint32_t file_seq = 0;
    std::wstring path;  // host form ("/"), relative to the source
    bool is_directory = false;
    bool path_flag_1 = false;                 // FileRequest flag 0x10, as the file finder sets it
    bool path_flag_2 = false;                 // FileRequest flag 0x08
    std::optional<std::wstring> link_target;  // a symbolic link's target (present, perhaps empty, for a link)
    std::uint8_t attribute_kind = 0;
    ivra::Bytes attribute;  // the attribute record; empty for a missing source
    std::uint64_t size = 0;
    std::optional<std::int64_t> modification_time;
    bool resume = false;
    std::uint32_t source_index = 0;  // sent when the queue's source count is not 0 (pre-confirm)
    std::vector<DirectoryEntryOffer> directories;
    std::uint16_t extra_bits = 0;  // directory enter 0x8000, exit 0x4000, prefix 0x2000, device 0x0800, special 0x0400
    std::uint8_t digest_method = 0;  // confirm: the whole-file digest, when there is one
    ivra::Bytes digest;
    std::uint16_t reason = 0;  // the abort reason, 0 none
};

class KyvdTransferFileRequestMessageQueue
    : public KyvdBundlingMessageQueue<proto::msg::KyvpMultipleFileRequestMessage> {
  public:
    static constexpr std::wstring_view owner =
        L"_kyv::driver::transfer::session::mq::KyvdTransferFileRequestMessageQueue";

    explicit KyvdTransferFileRequestMessageQueue(FileRequestKind kind) : KyvdBundlingMessageQueue(owner), kind_(kind) {}

    void set_source_count(std::uint32_t count) noexcept { source_count_ = count; }
    void set_total_file_size_limit(std::uint32_t bytes) noexcept { total_size_limit_ = bytes; }
    void set_converter(const KyvdStringConverter* converter) noexcept { converter_ = converter; }
    FileRequestKind kind() const noexcept { return kind_; }

    // False, changing nothing, when the queue is full. A pre-confirm without converter: IvraIllegalStateException.
    bool offer(const FileRequestOffer& offer);

  private:
    proto::FileRequestItem fill(const FileRequestOffer& offer) const;

    FileRequestKind kind_;
    std::uint32_t source_count_ = 0;
    std::uint32_t total_size_limit_ = 0;
    const KyvdStringConverter* converter_ = nullptr;
};

class KyvdTransferPreConfirmMessageQueue : public KyvdTransferFileRequestMessageQueue {
  public:
    KyvdTransferPreConfirmMessageQueue() : KyvdTransferFileRequestMessageQueue(FileRequestKind::pre_confirm) {}
};
class KyvdTransferConfirmMessageQueue : public KyvdTransferFileRequestMessageQueue {
  public:
    KyvdTransferConfirmMessageQueue() : KyvdTransferFileRequestMessageQueue(FileRequestKind::confirm) {}
};
class KyvdTransferAbortMessageQueue : public KyvdTransferFileRequestMessageQueue {
  public:
    KyvdTransferAbortMessageQueue() : KyvdTransferFileRequestMessageQueue(FileRequestKind::abort) {}
};

}  // namespace kyv::driver::transfer::session
