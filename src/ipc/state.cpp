#include "ipc/state.h"

namespace kesu {
namespace {

// A view of the state that keeps the state alive as long as it is held.
template <class View>
std::shared_ptr<View> view_of(const std::shared_ptr<OvelState>& state, View view) {
    struct Held {
        std::shared_ptr<OvelState> owner;
        View view;
    };
    auto held = std::make_shared<Held>(Held{state, std::move(view)});
    return std::shared_ptr<View>(held, &held->view);
}

}  // namespace

AppHandle::operator SessionHandle() const {
    if (!state) return SessionHandle{nullptr, emit};
    auto& s = *state;
    return SessionHandle{view_of(state, SessionServices{s.models_dir, s.store, s.session_slot, s.stopping, s.heavy_work}),
                         emit};
}

AppHandle::operator ProbeHandle() const {
    if (!state) return ProbeHandle{nullptr, emit};
    auto& s = *state;
    return ProbeHandle{view_of(state, ProbeServices{s.models_dir, s.app_data_dir, s.probe, s.stopping, s.heavy_work}),
                       emit};
}

}  // namespace kesu
