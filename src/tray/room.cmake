# tray: the recording indicator — what it shows for a session's state, in
# English or German, and the routing of its menu.
kesu_room(tray USES platform)
