/*
 * Holds the state changes of an operation file, the null checks in front of the bounded queue and
 * map, and the generator of file numbers. The queue and the map count each file as one unit and
 * refuse null, so a null from poll() can only mean an empty queue. The generator locks its mutex
 * in each method, so concurrent callers of next() draw successive counters.
 */
#include "driver/transfer/common/operation_file.h"

#include "runtime/exception.h"

namespace kyv::driver {

KyvdOperationFile::~KyvdOperationFile() {
    op_state = 0;
    op_status = 0;
}

std::unique_ptr<KyvFile> KyvdOperationFile::clone() const {
    throw ivra::IvraRuntimeException(std::wstring(class_name), L"An operation file cannot be cloned.");
}

std::uint8_t KyvdOperationFile::set_op_state_and_status(std::uint8_t state, std::uint16_t status,
                                                        std::uint8_t* previous) {
    if (previous != nullptr) *previous = op_state;
    op_state = state;
    op_status = status;
    return op_state;
}

std::uint8_t KyvdOperationFile::set_op_state(std::uint8_t state, std::uint8_t* previous) {
    if (previous != nullptr) *previous = op_state;
    op_state = state;
    return op_state;
}

// Only one prefix goes: "./a" gives "a", "././a" gives "./a", and "" or "." comes back unchanged.
std::wstring KyvdOperationFile::normalize_relative_path(std::wstring_view path) {
    std::wstring result(path);
    if (result.size() < 2) return result;
    if (result[0] == L'.' && result[1] == L'/') result.erase(0, 2);
    if (result.empty()) throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"The path is only \"./\".");
    return result;
}

bool KyvdOperationFileQueue::offer(KyvdOperationFile* file) {
    // A caller that already holds get_mutex() must use offer_unlocked(), since one thread cannot
    // lock a std::mutex twice.
    std::lock_guard lock(queue_.mutex());
    return offer_unlocked(file);
}

bool KyvdOperationFileQueue::offer_unlocked(KyvdOperationFile* file) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    return queue_.offer_unlocked(file, 1);
}

void KyvdOperationFileMap::wait_for_room(std::int64_t microseconds) {
    map_.wait_not_full(microseconds <= 0 ? std::chrono::microseconds(container_wait_step)
                                         : std::chrono::microseconds(microseconds));
}

bool KyvdOperationFileMap::put(std::uint32_t sequence, KyvdOperationFile* file, KyvdOperationFile** previous) {
    if (file == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    return map_.put(sequence, file, 1, previous);
}

}  // namespace kyv::driver

namespace kyv::util {

std::unique_ptr<KyvuSequenceGenerator> KyvuSequenceGenerator::clone() const {
    auto copy = std::make_unique<KyvuSequenceGenerator>();
    // Only the source is locked, as no other thread can know the copy yet.
    std::lock_guard lock(mutex_);
    copy->size_ = size_;
    copy->fixed_bits_ = fixed_bits_;
    copy->max_ = max_;
    copy->counter_ = counter_;
    return copy;
}

void KyvuSequenceGenerator::reset(std::uint32_t size, std::uint32_t fixed_bits) {
    std::lock_guard lock(mutex_);
    size_ = size;
    fixed_bits_ = fixed_bits;
    max_ = size;
    counter_ = 1;
}

std::uint32_t KyvuSequenceGenerator::next() {
    std::lock_guard lock(mutex_);
    std::uint32_t c = counter_;
    // A counter that reaches into the fixed bits starts again at 1. With fixed bits 4 the numbers
    // are 5, 6, 7 (counters 1, 2, 3); counter 4 collides, so 5 comes again.
    if ((c & fixed_bits_) != 0) {
        if (c == 1) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name),
                                                  L"The sequence counter collides with the fixed bits.");
        }
        c = 1;
        if ((c & fixed_bits_) != 0) {
            throw ivra::IvraIllegalStateException(std::wstring(class_name),
                                                  L"The sequence counter collides with the fixed bits.");
        }
    }
    // The maximum itself is still handed out before the wrap: with a maximum of 3 the counters run
    // 1, 2, 3, 1.
    counter_ = c < max_ ? c + 1 : 1;
    return fixed_bits_ | c;
}

}  // namespace kyv::util
