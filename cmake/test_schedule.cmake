# Read by ctest after the discovered tests (a TEST_INCLUDE_FILES entry), so it
# can name single tests of an executable. ctest ignores a name it does not
# know: keep the names in step with the tests.
#
# COST: ctest starts the costliest tests first. After a run it keeps measured
# costs in Testing/Temporary/CTestCostData.txt and uses those; these figures
# (seconds, from an 8-core run beside other builds, the window tests side by
# side) order a first run, so the long tail starts at once instead of last.
# The check-in test waits the real 30 s and so runs beside the others from
# the start.
set(_kesu_costs
  "DownloadWalk.DownloadProbeAndASecondForm|106"
  "SttEngineCpuBackend.SameSegmentsOnAProcessorWithoutAvx|74"
  "UiWalk.EnglishSetupFormWithModelsMicrophonesAndAbout|62"
  "SessionRoad.ConsentLiveFinishingFinalCopyAndNewSession|62"
  "PastWalk.ListOpenAndDeleteWithTheStoreAnswering|55"
  "CommandChannel.HostileMessagesAreAnsweredOrDroppedAndTheProgramGoesOn|46"
  "Checkin.FirstCheckinAfterThirtySeconds|40"
  "SessionRoad.GermanScreensAlongTheRoad|35"
  "ui_unit|30"
)
foreach(c IN LISTS _kesu_costs)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()
