# ipc: the command channel — the command table and dispatcher, argument
# decoding, one handler file per area, the application state the commands
# reach, and the wiring between rooms (a finished download starts the probe;
# the tray follows session states).
kesu_room(ipc USES session probe checkin tray)
