# store: the local SQLite transcript store — schema, sealing, meetings,
# segments, purges, lists and loads.
kesu_room(store USES platform LIBS PkgConfig::SQLITE PkgConfig::SODIUM)
