#!/bin/sh
# The overload stream of the example studio session: the audio daemon's overload reports as the system
# log shows them, one line at a time, then quiet until it is stopped.
sleep 4
echo 'Filtering the log data using "process == \"coreaudiod\" AND eventMessage CONTAINS \"issue_type\""'
echo '2026-12-15 20:14:03.118 E  coreaudiod[188:1a2b] [com.apple.audio:HAL] {"issue_type": "overload", "cause": "HAL client IO cycle", "output_device_uid_list": "AppleUSBAudioEngine:RME:Fireface UCX II:1"}'
sleep 1
echo '2026-12-15 20:14:04.502 E  coreaudiod[188:1a2b] [com.apple.audio:HAL] {"issue_type": "overload", "cause": "HAL client IO cycle,workgroup", "output_device_uid_list": "AppleUSBAudioEngine:RME:Fireface UCX II:1"}'
exec sleep 600
