// The receiving side's results as text: the header lines of a recording (OPT and DST), one record line per file,
// directory mark, unfinished file and synchronisation entry, the deletion messages, the progress line and the
// itemized line of each received entry (verb "recv"). The text itself is the transfer's shared output; this
// listener gives it the receiving side's slots. The manager calls the listener in use (this one, or an
// application's) without holding any of its locks.
//
// Names are written with their C0 control characters and DEL replaced, so that no received name can forge a line or
// drive the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_file.h"
#include "driver/transfer/common/transfer_output.h"
#include "runtime/bytes.h"

namespace kyv::driver::transfer::responder {

class KyvdtrProperties;

// What a record line and the messages say about one entry.
struct OutputFileInfo {
    std::uint32_t source_index = 0;
    std::uint32_t seq = 0;
    std::wstring path;
    std::wstring normalized_path;
    std::wstring relative_path;
    std::wstring link_target;
    bool dir_enter = false, dir_exit = false;
    bool is_dir = false, is_link = false, is_dev = false, is_spec = false;
    std::int64_t size = 0;
    std::int64_t resume_offset = 0;
    std::int64_t written = 0;
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::int64_t mtime = 0;
    ivra::Bytes digest;  // the written file's digest, when one was made
    std::array<std::uint8_t, fainfo_code_count> item_changes{};
    std::wstring failure;  // why it failed, when more is known than its reason
};

class KyvdrTransferOutputListener {
  public:
    virtual ~KyvdrTransferOutputListener() = default;
    virtual void on_destination(const std::wstring& path) = 0;
    virtual void on_options(const KyvdtrProperties& properties) = 0;
    virtual void on_listed() = 0;
    virtual void on_transfer_end(bool completed, std::uint16_t reason) = 0;
    virtual void on_file_deletion(const OutputFileInfo& file, std::uint16_t code) = 0;
    virtual void on_file_accepted(const OutputFileInfo& file) = 0;
    virtual void on_file_transfer_start(const OutputFileInfo& file) = 0;
    // The file's first data is written, and more follows.
    virtual void on_file_begun(const OutputFileInfo&) {}
    // Whether on_file_accepted, on_file_transfer_start and on_file_written change anything: they only feed the
    // progress lines.
    virtual bool follows_progress() const { return true; }
    virtual void on_file_written(const OutputFileInfo& file, std::int64_t amount) = 0;
    virtual void on_file_write_finished(const OutputFileInfo& file) = 0;
    virtual void on_file_completed(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) = 0;
    virtual void on_file_rejected(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) = 0;
    virtual void on_file_error(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) = 0;
    virtual void on_file_unfinished(const OutputFileInfo& file, std::wstring_view status) = 0;
    // The second form of the same record, which no module of the driver writes.
    virtual void on_file_unfinished2(const OutputFileInfo& file, std::wstring_view status) {
        on_file_unfinished(file, status);
    }
    virtual void on_file_deleted(std::uint32_t source_index, std::uint32_t seq, const std::wstring& normalized) = 0;
    virtual void on_files_omitted(std::uint64_t count) = 0;
    virtual void on_sync_file_completed(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                                        const std::wstring& path, const std::wstring& relative, bool deleted) = 0;
    virtual void on_sync_file_rejected(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                                       const std::wstring& path, const std::wstring& relative) = 0;
    virtual void on_sync_file_error(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                                    const std::wstring& path, const std::wstring& relative) = 0;
};

class KyvdrTransferOutputListenerImpl : public KyvdrTransferOutputListener {
  public:
    static constexpr std::wstring_view class_name =
        L"_kyv::driver::transfer::responder::KyvdrTransferOutputListenerImpl";

    KyvdrTransferOutputListenerImpl();
    void setup(std::uint32_t sources, OutputSinks sinks, std::wstring user, bool copy_progress,
               std::wstring_view out_format, bool in_process);

    void on_destination(const std::wstring& path) override;
    void on_options(const KyvdtrProperties& properties) override;
    void on_listed() override;
    void on_transfer_end(bool completed, std::uint16_t reason) override;
    void on_file_deletion(const OutputFileInfo& file, std::uint16_t code) override;
    void on_file_accepted(const OutputFileInfo& file) override;
    void on_file_transfer_start(const OutputFileInfo& file) override;
    bool follows_progress() const override { return output_.shows_progress(); }
    void on_file_begun(const OutputFileInfo& file) override;
    void on_file_written(const OutputFileInfo& file, std::int64_t amount) override;
    void on_file_write_finished(const OutputFileInfo& file) override;
    void on_file_completed(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_rejected(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_error(const OutputFileInfo& file, std::wstring_view status, std::uint16_t reason) override;
    void on_file_unfinished(const OutputFileInfo& file, std::wstring_view status) override;
    // A deletion before a file's answer writes no record line of its own.
    void on_file_deleted(std::uint32_t, std::uint32_t, const std::wstring&) override {}
    void on_files_omitted(std::uint64_t count) override;
    void on_sync_file_completed(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                                const std::wstring& path, const std::wstring& relative, bool deleted) override;
    void on_sync_file_rejected(std::uint32_t seq, std::wstring_view status, std::uint16_t reason,
                               const std::wstring& path, const std::wstring& relative) override;
    void on_sync_file_error(std::uint32_t seq, std::wstring_view status, std::uint16_t reason, const std::wstring& path,
                            const std::wstring& relative) override;

  private:
    KyvdtTransferOutput output_;
};

}  // namespace kyv::driver::transfer::responder
