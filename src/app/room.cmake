# app: the composition root — builds the context, the state, the tray and the
# window shell, wires their hooks, and shuts them down in order.
kesu_room(app USES ipc)
