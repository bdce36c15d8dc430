/*
 * Runs the digest work for the file responder on its own thread, one file per step. Each step
 * takes a file from the responder's digest queue, reads the destination or its partial file
 * through the digester, stores the result in the file and gives it back through digest_done. The
 * manager and the responder must be set, and setup() run, before the first step; the digester,
 * with the algorithm chosen in setup(), is reused for each file.
 */
#include "driver/transfer/responder/digest_calculator.h"

#include "base/exception.h"
#include "driver/transfer/common/file_reader.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileDigestCalculator::class_name;
}  // namespace

KyvdtrFileDigestCalculator::KyvdtrFileDigestCalculator()
    : KyvdtrRecordedRunner(std::wstring(class_name), std::nullopt), digester_(class_name) {}

void KyvdtrFileDigestCalculator::set_manager(KyvdtrManager* manager) {
    manager_ = manager;
    KyvdRunner::set_manager(manager);
}

// Without a hash manager the digester gets no algorithm; that is accepted here, and calculate()
// throws once a digest is really asked for.
void KyvdtrFileDigestCalculator::setup() {
    if (manager_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (manager_->get_hash_manager() != nullptr) {
        std::uint8_t method = 0;
        auto hash = manager_->new_hash_wrapper(0, &method);
        digester_.set_algorithm(std::move(hash), method);
    }
    const auto& p = manager_->properties();
    // A module paused here does no work: step() returns 2 until the state is changed from outside
    // through state().
    if (p.sync_ex2() && p.del(1)) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

// Passes the result through unchanged, so step() can return it directly. The state moves to
// state_3 only when finish_module returns false.
std::uint8_t KyvdtrFileDigestCalculator::finish(std::uint8_t result) {
    if (!manager_->finish_module(ResponderModule::digest_calculator, result)) state_.set(KyvdModuleState::state_3);
    return result;
}

std::uint8_t KyvdtrFileDigestCalculator::step() {
    if (manager_ == nullptr || responder_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner));
    if (!manager_->is_loaded()) return 126;
    if (state_.get() == KyvdModuleState::not_started) state_.set(KyvdModuleState::active);
    // Tested before the pause, so that a paused module still ends with 254 on an abort.
    if (manager_->is_aborted()) return finish(254);
    if (state_.get() == KyvdModuleState::paused) return 2;
    try {
        // This call can block until a request arrives. Null means that there is nothing more to
        // digest, and the module then ends with 127.
        auto file = responder_->poll_digest_request();
        if (!file) return finish(127);
        // The digest must be stored before digest_done, which may queue the file for confirming
        // and so let the responder's thread use it at once.
        calculate(*file);
        responder_->digest_done(file);
    } catch (const ivra::IvraSecurityException& e) {
        if (manager_->abort(code(Reason::access_denied))) {
            ivra::log_info(owner, L"You have a security error during calculating digests of files (%hs).", e.what());
        }
    }
    return 0;
}

std::uint64_t KyvdtrFileDigestCalculator::calculate(KyvdtrFile& file) {
    if (!digester_.has_algorithm()) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No digest is negotiated.");
    }
    const auto since = std::chrono::steady_clock::now();
    // A resume offset of 4096 gives a limit of 4096 bytes; zero or a negative offset gives 0,
    // which stands for the whole file, not for an empty one.
    const std::uint64_t limit = file.resume_offset > 0 ? static_cast<std::uint64_t>(file.resume_offset) : 0;
    digester_.begin(file.file_seq, limit);
    // The partial file only when a resume compares its head; otherwise the destination itself.
    const std::wstring& path = (limit > 0 && file.partial_file) ? *file.partial_file : file.path();
    if (!manager_->properties().no_app_io.enabled) {
        // Read as the sending side reads: under the side's disk read limit, and locked when file locking is on.
        const auto& p = manager_->properties();
        FileReaderOptions options;
        options.lock = p.file_locking.enabled;
        options.lock_retries = p.file_locking.retries;
        options.retry_interval_seconds = p.file_locking.retry_interval;
        options.limiter = &manager_->read_limiter();
        // Declared before the reader, which holds a bare pointer to it, so that it is destroyed
        // after the reader.
        const std::unique_ptr<KyvFile> source = KyvFile::create(path);
        KyvdtFileReader reader(source.get(), options);
        digester_.hash([&](ivra::MutableByteView buffer) { return reader._read(buffer); });
        reader.close();
    }
    const KyvdtFileDigester::Digest digest = digester_.end();
    // Only digest.length bytes are written; what lies behind them in dst_digest stays as it was,
    // so readers must go by the length stored next.
    std::copy_n(digest.bytes.begin(), digest.length, file.dst_digest.bytes.begin());
    file.dst_digest.length = digest.length;
    file.dst_digest.algorithm = digester_.kind();
    statistics_.add(digest_counter::calculations);
    // The time counts from before begin(), so it includes opening and reading the file as well as
    // hashing it.
    statistics_.add_timed(digest_counter::usec, usec_since(since), digest_counter::bytes, digest.hashed);
    return digest.hashed;
}

}  // namespace kyv::driver::transfer::responder
