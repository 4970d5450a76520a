#!/bin/sh
# The overload stream of the example studio session: the audio daemon's overload reports as the system
# log shows them, one line at a time, then quiet until it is stopped.
sleep 4
echo 'Filtering the log data using "process == \"coreaudiod\" AND eventMessage CONTAINS \"issue_type\""'
echo '2026-12-15 20:14:03.118 E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {"issue_type": overload, "cause": io_cycle_late, "output_device_uid_list": AppleUSBAudioEngine:RME:Fireface UCX II:1, "input_device_uid_list": AppleUSBAudioEngine:RME:Fireface UCX II:1}'
sleep 1
echo '2026-12-15 20:14:04.502 E  coreaudiod[188:2f1] [com.apple.coreaudio:as_server] {"issue_type": overload, "cause": io_cycle_late,workgroup_overrun, "output_device_uid_list": AppleUSBAudioEngine:RME:Fireface UCX II:1}'
exec sleep 600
