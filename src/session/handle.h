#pragma once
// What a session reaches of the program, handed to it by the command layer:
// the slot, the store, the models, the program's stop flag, the heavy-work
// gate, and where its events and state changes go.
#include "platform/heavy_work.h"
#include "platform/messages.h"
#include "store/transcript_store.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kesu {

struct ActiveSession;

// Where the slot's session is. Idle: none. Starting: a start has reserved
// the slot and is loading without the lock (no session yet). Capturing: the
// session records. Draining: a stop took its capture and waits for the
// transcription backlog. A session taken out of the slot (by its stop, an
// objection or a teardown) has ended, and the slot is idle again.
enum class SessionPhase { Idle, Starting, Capturing, Draining };

// The one session that is starting, running or finishing. The lock is held
// only to read or replace these fields, never across a wait, so the main
// thread may take it.
struct SessionSlot {
    std::mutex mu;
    SessionPhase phase = SessionPhase::Idle;
    std::shared_ptr<ActiveSession> active;  // present while Capturing or Draining
    // The window went (or the program is stopping) during that start: the
    // start ends its session as that teardown would. True: the window was
    // closed; false: the page reloaded.
    std::optional<bool> end_when_started;
    // Counts the starts that reserved the slot; each session keeps its number,
    // so an exit heard before a start never ends what that start opens.
    std::uint64_t start_count = 0;

    // With the lock held: the session leaves the slot, which is idle again.
    std::shared_ptr<ActiveSession> take_locked() {
        phase = SessionPhase::Idle;
        return std::exchange(active, nullptr);
    }
};

// A session in the slot, or a start that reserved it: the machine is taken.
inline bool session_holds_slot(SessionSlot& slot) {
    std::lock_guard lk(slot.mu);
    return slot.phase != SessionPhase::Idle;
}

// The states a session announces.
enum class SessionState { Running, Finishing, Stopped, Stalled, Failed };

// "running", "finishing", "stopped", "stalled", "failed": the event's texts.
std::string_view to_text(SessionState state);

// The program's state as a session sees it: references into the state that
// the composition owns (the handle keeps it alive).
struct SessionServices {
    const std::filesystem::path& models_dir;
    const std::variant<StoreHandle, std::string>& store;  // the handle, or the open error's text
    SessionSlot& session_slot;
    const std::atomic<bool>& stopping;
    const HeavyWorkGate& heavy_work;

    const StoreHandle* store_handle() const { return std::get_if<StoreHandle>(&store); }
};

// What every session command, hook and task holds.
struct SessionHandle {
    std::shared_ptr<SessionServices> state;
    EventEmitter emit;

    std::expected<void, std::string> emit_event(std::string_view name, const nlohmann::ordered_json& payload) const {
        return emit_through(emit, name, payload);
    }
};

}  // namespace kesu
