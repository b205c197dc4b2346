# Read by ctest after the discovered tests (a TEST_INCLUDE_FILES entry), so it
# can name single tests of an executable. ctest ignores a name it does not
# know: keep the names in step with the tests.
#
# COST: ctest starts the costliest tests first. After a run it keeps measured
# costs in Testing/Temporary/CTestCostData.txt and uses those; these figures
# (seconds, roughly, from an idle 8-core run) order a first run, so the long
# tail starts at once instead of last.
set(_kesu_costs
  "Checkin.FirstCheckinAfterThirtySeconds|30"
)
foreach(c IN LISTS _kesu_costs)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()

# The window tests each have their own window, session bus and data folders
# and run side by side; only those that read or write the X clipboard share
# it, one at a time.
foreach(name
    UiWalk.EnglishSetupFormWithModelsMicrophonesAndAbout
    SessionRoad.ConsentLiveFinishingFinalCopyAndNewSession
    SessionRoad.HostileTranscriptTextStaysText)
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK kesu_clipboard)
endforeach()
