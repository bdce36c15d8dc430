/*
 * Takes one file at a time from the requester, hashes its content into the file's own record and
 * gives the file back as digested or dropped. setup has to run first, because calculate refuses to
 * work without an algorithm. calculate does the reading and reports trouble by throwing; perform
 * turns those exceptions into a reason code and then decides between dropping the file, failing it
 * and aborting the transfer. The file's state can change while it is being read, so it is looked
 * at again after the hash.
 */
#include "driver/transfer/initiator/file_digest_calculator.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {
constexpr std::wstring_view owner = KyvdtiFileDigestCalculator::class_name;
}  // namespace

KyvdtiFileDigestCalculator::KyvdtiFileDigestCalculator()
    : KyvdtiModule(std::wstring(class_name), Module::digest_calculator,
                   L"You have a security error during calculating digests of files (%hs)."),
      digester_(class_name) {}

void KyvdtiFileDigestCalculator::setup() {
    KyvdtiManager& m = manager();
    std::uint8_t kind = 0;
    auto hash = m.new_hash_wrapper(0, &kind);
    digester_.set_algorithm(std::move(hash), kind);
    block_size_ = static_cast<std::uint32_t>(m.properties().block_sizes.initial_content);
    // In this combination the module starts out paused instead of polling for files at once.
    if (m.properties().options.varsk_compatible && m.properties().options.sync.delete_before) {
        state_.set(KyvdModuleState::paused);
    }
    ivra::log_investigation(owner, L"Done.");
}

std::uint8_t KyvdtiFileDigestCalculator::perform() {
    if (requester_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No file requester.");
    KyvdtiFilePtr file = requester_->poll_file_to_digest();
    if (!file) {
        // No file while the transfer is still loading means try again later; once it is loaded, an
        // empty poll ends the module, as aborted or as finished.
        if (!manager().is_loaded()) return step_not_loaded;
        return finish(transfer_aborted() ? step_aborted : step_finished);
    }
    const auto left = [&] {
        const std::uint8_t s = file->get_state();
        return s == file_state::failed || s == file_state::rejected;
    };
    std::uint16_t reason = 0;
    try {
        // The inner try exists so that the reading count drops on both paths, before an outer
        // handler looks at the exception.
        file->inc_reading();
        try {
            calculate(*file);
        } catch (...) {
            file->dec_reading();
            throw;
        }
        file->dec_reading();
    } catch (const ivra::IvraUnsupportedOperationException&) {
        throw;  // the settings forbid digests at all: the transfer ends
    } catch (const KyvdException& e) {
        if (e.is_aborted()) throw;
        // calculate throws with Reason::none when the file has left, and then the reason stays 0
        // and the check below drops the file. A zero code on a file that has not left becomes
        // file_read_failed; otherwise the file would be offered as digested.
        if (!left()) {
            reason = code(e.get_code());
            if (reason == 0) reason = code(Reason::file_read_failed);
        }
    } catch (const ivra::IvraFileNotFoundException& e) {
        ivra::log_caught(owner, e);
        reason = code(Reason::file_not_found);
    } catch (const ivra::IvraSecurityException& e) {
        ivra::log_caught(owner, e);
        reason = code(Reason::access_denied);
    } catch (const ivra::IvraRuntimeException& e) {
        ivra::log_caught(owner, e);
        reason = code(Reason::worker_exception);
    }
    // This comes before the reason check, so a file that has left is dropped without a second
    // error, even if its read failed as well.
    if (left()) {
        // Rejected or failed meanwhile: its record is written, and it is not confirmed.
        ivra::log_debug(owner, L"perform skipped [file_left] (seq=%u).", file->file_seq);
        requester_->drop_digested_file();
        return step_worked;
    }
    if (reason != 0) {
        // A file that cannot be read fails alone; whether the transfer goes on is the fail action's choice.
        KyvdtiManager& m = manager();
        requester_->drop_digested_file(reason);
        m.notify_file_error(file, reason, false, false);
        const TransferSettings& o = m.properties().options;
        // The file's error is recorded first; after that only sync_ex or the skip action keeps the
        // transfer running.
        if (!o.sync_ex && o.fail_action != FailAction::skip) m.abort(reason);
        return step_worked;
    }
    requester_->offer_digested_file();
    return step_worked;
}

std::uint64_t KyvdtiFileDigestCalculator::calculate(KyvdtiFile& file) {
    if (!digester_.has_algorithm()) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No digest algorithm.");
    }
    KyvdtiManager& m = manager();
    const std::uint64_t limit = file.resume_offset;  // 0: the whole file
    digester_.begin(file.file_seq, limit);
    const KyvdtiProperties& p = m.properties();
    if (p.options.fio.direct && m.get_align_unit() > 0) {
        throw ivra::IvraUnsupportedOperationException(std::wstring(owner), L"Digests are read without direct I/O.");
    }
    FileReaderOptions options;
    options.lock = p.file_locking.enabled;
    options.lock_retries = p.file_locking.retries;
    options.retry_interval_seconds = p.file_locking.retry_interval;
    options.limiter = &m.read_limiter();
    bool created = false;
    KyvdtFileReader* reader = file.open_reader(options, false, created);
    try {
        // The check runs only when limit is 0. With a resume offset the read goes on to its limit,
        // and perform drops the file afterwards if it has left.
        digester_.hash([reader](ivra::MutableByteView buffer) { return reader->_read(buffer); },
                       [&file, limit] {
                           // A whole file stops being read once it has left the transfer.
                           const std::uint8_t s = file.get_state();
                           if (limit == 0 && (s == file_state::failed || s == file_state::rejected)) {
                               throw KyvdException(std::wstring(owner),
                                                   L"The file left the transfer while it was digested.", Reason::none);
                           }
                       });
    } catch (...) {
        // The reader is closed here and on the normal path below, so it does not stay open when
        // hashing throws.
        file.close_reader();
        throw;
    }
    file.close_reader();
    const KyvdtFileDigester::Digest digest = digester_.end();
    statistics_.add(digest_counter::calculations);
    statistics_.add_timed(digest_counter::usec, static_cast<std::int64_t>(digest.usec), digest_counter::bytes,
                          digest.hashed);
    // Only the first digest.length bytes of the record's buffer are written, so digest_length must
    // be read together with them.
    std::copy_n(digest.bytes.begin(), digest.length, file.digest_bytes.begin());
    file.digest_length = static_cast<std::uint16_t>(digest.length);
    file.digest_kind = digester_.kind();
    return digest.hashed;
}

}  // namespace kyv::driver::transfer::initiator
