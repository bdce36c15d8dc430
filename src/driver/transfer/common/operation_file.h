// The file objects that a driver's operation moves between its modules, with a lock and a state of their own, and
// the count-bounded queue and map that hand them over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "driver/transfer/common/bounded_containers.h"

namespace kyv::driver {

// The driver's file: a product file object.
class KyvdFile : public KyvFile {
  public:
    using KyvFile::KyvFile;
};

// A file in an operation: a per-file lock and condition variable for the subclasses' waits, a state byte (whose
// values the subclass gives) and a 16-bit status (a reason code). The setters take no lock: callers hold lock()
// around them when other threads may touch the file.
class KyvdOperationFile : public KyvdFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdOperationFile";

    explicit KyvdOperationFile(std::optional<ivra::IvraFile> file = std::nullopt) : KyvdFile(std::move(file)) {}
    KyvdOperationFile(const KyvdOperationFile&) = delete;
    KyvdOperationFile& operator=(const KyvdOperationFile&) = delete;
    ~KyvdOperationFile() override;

    // An operation file cannot be cloned: IvraRuntimeException.
    std::unique_ptr<KyvFile> clone() const override;

    virtual std::uint16_t get_op_status() const { return op_status; }
    virtual void lock() { file_mutex.lock(); }
    virtual void unlock() { file_mutex.unlock(); }
    // Both store the state before the change into `previous` when given and return the new state.
    virtual std::uint8_t set_op_state_and_status(std::uint8_t state, std::uint16_t status,
                                                 std::uint8_t* previous = nullptr);
    virtual std::uint8_t set_op_state(std::uint8_t state, std::uint8_t* previous = nullptr);
    std::uint8_t get_op_state() const { return op_state; }

    // The path without one leading "./"; "./" alone: IvraIllegalArgumentException.
    static std::wstring normalize_relative_path(std::wstring_view path);

    std::mutex file_mutex;
    std::condition_variable file_cond;

  protected:
    std::uint8_t op_state = 0;
    std::uint16_t op_status = 0;
};

// A first-in first-out hand-over of operation files, bounded by their number; it does not own them.
class KyvdOperationFileQueue {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdOperationFileQueue";

    virtual ~KyvdOperationFileQueue() = default;
    virtual std::mutex& get_mutex() { return queue_.mutex(); }
    virtual std::condition_variable& get_cond() { return queue_.cond(); }
    virtual void set_capacity(std::uint64_t count) { queue_.set_capacity(count); }
    virtual std::uint64_t size() { return queue_.size(); }
    // False when full (nothing changes); a null file: IvraNullPointerException.
    virtual bool offer(KyvdOperationFile* file);
    virtual bool offer_unlocked(KyvdOperationFile* file);
    // The oldest file, or null.
    virtual KyvdOperationFile* poll() { return queue_.poll(); }
    virtual KyvdOperationFile* poll_unlocked() { return queue_.poll_unlocked(); }

  private:
    BoundedQueue<KyvdOperationFile*> queue_;
};

// Operation files by their 32-bit sequence number, bounded by their number and never above 100000; it does not
// own them.
class KyvdOperationFileMap {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdOperationFileMap";
    static constexpr std::size_t max_entries = 100000;

    KyvdOperationFileMap() { map_.set_capacity_in_count(max_entries); }
    virtual ~KyvdOperationFileMap() = default;
    virtual void set_capacity(std::uint64_t count) { map_.set_capacity(count); }
    virtual std::uint64_t size() { return map_.size(); }
    // Waits once, up to `microseconds` (16 ms when 0 or less), while there is no room.
    virtual void wait_for_room(std::int64_t microseconds);
    // False when there is no room, even for a replacement; the file replaced goes to `previous` when given.
    virtual bool put(std::uint32_t sequence, KyvdOperationFile* file, KyvdOperationFile** previous = nullptr);
    virtual KyvdOperationFile* get(std::uint32_t sequence) { return map_.get(sequence); }
    virtual KyvdOperationFile* take(std::uint32_t sequence) { return map_.take(sequence); }
    // Room for one more entry; the caller holds get_mutex().
    virtual bool has_room() { return map_.has_room_unlocked(); }
    std::mutex& get_mutex() { return map_.mutex(); }

  private:
    BoundedMap<std::uint32_t, KyvdOperationFile> map_;
};

}  // namespace kyv::driver

namespace kyv::util {

// Hands out the 32-bit sequence numbers of files: the counter runs from 1 to `max` and starts again at 1, and every
// number carries the fixed bits, so that two generators with disjoint fixed bits never meet.
class KyvuSequenceGenerator {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuSequenceGenerator";

    KyvuSequenceGenerator() = default;
    virtual ~KyvuSequenceGenerator() = default;
    // The same size, fixed bits, maximum and counter, with a mutex of its own.
    virtual std::unique_ptr<KyvuSequenceGenerator> clone() const;
    virtual void reset(std::uint32_t size, std::uint32_t fixed_bits);
    // A counter of 1 that collides with the fixed bits: IvraIllegalStateException.
    virtual std::uint32_t next();

  private:
    mutable std::mutex mutex_;  // guards the four fields
    std::uint32_t size_ = 0xFFFFFFFF;
    std::uint32_t fixed_bits_ = 0;
    std::uint32_t max_ = 0xFFFFFFFF;
    std::uint32_t counter_ = 1;
};

}  // namespace kyv::util
