// A session whose outbound messages are a script and whose received messages are kept, standing in for the
// session handler in front of real channels.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/exception.h"
#include "proto/msg/secure_filter.h"
#include "proto/session/operation_manager.h"
#include "proto/session/pause_handler.h"
#include "proto/session/session_channel.h"
#include "proto/session/stage_session.h"

namespace kyv::test {

using proto::Msg;
using proto::Slot;

class ScriptSession final : public proto::KyvpStageSession {
  public:
    // `expect_in`: the session is done once it sent its script and received this many messages.
    explicit ScriptSession(std::size_t expect_in = 0) : expect_in_(expect_in) { manager_.setup(&pause_, nullptr); }

    void add(Msg m) {
        {
            std::lock_guard lock(mutex_);
            script_.push_back(std::move(m));
        }
        manager_.wake();
    }

    void raise_msg_event(MessageEvent event, const proto::KyvpMessage&) override {
        std::lock_guard lock(mutex_);
        ++events_[static_cast<int>(event)];
    }
    bool is_ready_to_stop(bool) override {
        std::lock_guard lock(mutex_);
        return failure_.has_value() || (script_.empty() && received_.size() >= expect_in_ && sent_pending_ == 0);
    }
    bool is_established() override { return true; }
    // A peer that ends by its signal has ended once a signal arrived; any other has always ended.
    bool has_peer_ended() override {
        if (!peer_ends_by_signal) return true;
        std::lock_guard lock(mutex_);
        for (const Msg& m : received_)
            if (proto::slot_of(*m) == Slot::signal) return true;
        ++peer_end_denials_;
        changed_.notify_all();
        return false;
    }
    // How often has_peer_ended answered no.
    std::size_t peer_end_denials() {
        std::lock_guard lock(mutex_);
        return peer_end_denials_;
    }
    void prepare_next_msgs(proto::MessageSlots& slots, bool&) override {
        std::lock_guard lock(mutex_);
        if (script_.empty()) return;
        // As every filler does, only an empty slot is filled: the next message waits for a round that offers its
        // slot.
        const Slot slot = *proto::slot_of(*script_.front());
        if (slots[slot]) return;
        slots[slot] = std::move(script_.front());
        script_.pop_front();
        if (slot != Slot::nop) ++sent_pending_;  // NOPs have no completion hook
    }
    void on_msg_sent(Slot, const Msg& m, const proto::SentFacts& facts) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(facts);
        (void)m;
        if (sent_pending_ > 0) --sent_pending_;
        changed_.notify_all();
    }
    void on_msg_send_failed(Slot, const Msg&, const proto::SentFacts&) override {
        std::lock_guard lock(mutex_);
        ++send_failed_;
        if (sent_pending_ > 0) --sent_pending_;
        // As a session does whose operation's driver refuses the failure (a remote operation answers 127).
        if (throw_in_send_failed_) throw KyvpException(L"ScriptSession", Reason::none);
    }
    void notify_msg(Slot, const Msg& m) override {
        if (throw_in_notify_) throw std::runtime_error("a hook failed");
        if (before_notify) before_notify(m);
        {
            std::lock_guard lock(mutex_);
            received_.push_back(m);
            changed_.notify_all();
        }
        manager_.wake();  // the session's state changed: the outbound stages look again
    }
    void on_transport_failure(Reason reason) override {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = reason;
        changed_.notify_all();
    }
    proto::KyvpChannelSettings channel_settings() override { return settings; }
    ivra::SecureBytes shared_key() override { return key; }
    proto::KyvpSessionOperationManager& operation_manager() override { return manager_; }
    proto::KyvpSessionPauseHandler& pause_handler() override { return pause_; }
    // Never done; counts the questions, one for each round of the session's event thread.
    bool is_negotiating_op_done() override {
        std::lock_guard lock(mutex_);
        ++negotiation_questions_;
        changed_.notify_all();
        return false;
    }
    std::size_t negotiation_questions() {
        std::lock_guard lock(mutex_);
        return negotiation_questions_;
    }

    // Waits (bounded by the test's own limit) until `done` holds.
    template <class Done>
    bool wait_until(Done&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(); });
    }
    std::optional<Reason> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    std::vector<Msg> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<proto::SentFacts> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t received_count() const { return received_.size(); }
    int events(MessageEvent e) {
        std::lock_guard lock(mutex_);
        return events_[static_cast<int>(e)];
    }

    proto::KyvpChannelSettings settings;
    ivra::SecureBytes key;
    bool throw_in_notify_ = false;
    bool throw_in_send_failed_ = false;
    bool peer_ends_by_signal = false;
    // Runs on the delivering stage's thread before a received message is kept.
    std::function<void(const Msg&)> before_notify;

  private:
    std::recursive_mutex mutex_;  // guards everything below; the wait predicates read through the accessors
    std::condition_variable_any changed_;
    std::deque<Msg> script_;
    std::vector<Msg> received_;
    std::vector<proto::SentFacts> sent_;
    std::size_t send_failed_ = 0;
    std::size_t peer_end_denials_ = 0;
    std::size_t sent_pending_ = 0;
    std::size_t negotiation_questions_ = 0;
    std::size_t expect_in_;
    std::optional<Reason> failure_;
    int events_[3] = {};
    proto::KyvpSessionPauseHandler pause_;
    proto::KyvpSessionOperationManager manager_;
};

}  // namespace kyv::test
