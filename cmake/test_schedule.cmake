# Read by ctest after the discovered tests (a TEST_INCLUDE_FILES entry), so it
# can name single tests of an executable. ctest ignores a name it does not
# know: keep the names in step with the tests.
#
# COST: ctest starts the costliest tests first. After a run it keeps measured
# costs in Testing/Temporary/CTestCostData.txt and uses those; these figures
# (seconds, from 8-core runs beside other builds, the window tests side by
# side) order a first run, so the long tail starts at once instead of last.
# The check-in test waits the real 30 s and so runs beside the others from
# the start.
set(_kesu_costs
  "PastWalk.ListOpenAndDeleteWithTheStoreAnswering|42"
  "DownloadWalk.DownloadProbeAndASecondForm|35"
  "Checkin.FirstCheckinAfterThirtySeconds|34"
  "SessionRoad.ConsentLiveFinishingFinalCopyAndNewSession|22"
  "SttEngineCpuBackend.SameSegmentsOnAProcessorWithoutAvx|22"
  "PastWalk.ProbePanelAndDownloadPanel|19"
  "SessionRoad.GermanScreensAlongTheRoad|19"
  "ui_unit|19"
  "CommandChannel.HostileMessagesAreAnsweredOrDroppedAndTheProgramGoesOn|18"
  "DownloadTest.FailuresAnswerTheirTextAndLeaveThePartialAsTheyShould|18"
  "UiWalk.EnglishSetupFormWithModelsMicrophonesAndAbout|16"
)
foreach(c IN LISTS _kesu_costs)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()
