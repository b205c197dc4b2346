# checkin: the installation id and the release build's update check-in.
kesu_room(checkin USES config LIBS PkgConfig::SODIUM)
