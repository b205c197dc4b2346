# session: a capture session's lifecycle — start with consent, live
# transcript and storage, stop with drain, objection, watchdog, the teardowns
# when the window goes, and the session's events.
kesu_room(session USES store models stt)
