#!/bin/sh
# The station's scheduled upload, for station-upload.timer or cron, with pause_on_error = no in
# uploader.ini. It runs the uploader in this script's own folder. With outbox = yes in
# uploader.ini the uploader keeps tosend.txt and its own files itself, and this script touches
# nothing; it asks the uploader (--setting outbox), which reads uploader.ini as a run does, and
# touches nothing either unless the answer is no. With outbox = no, after
#   exit code 0: every line was delivered, so tosend.txt is deleted;
#   exit code 8: lines were skipped as unreadable or the file changed during the run, so it is
#                renamed to tosend-DATE.txt for a look, and a bad line is not sent for ever;
#   any other code: tosend.txt stays for the next run.
# Its exit code is the uploader's.
cd "$(dirname "$0")" || exit 1
outbox=$(./uploader --setting outbox 2>/dev/null)
./uploader
code=$?
if [ "$outbox" != no ]; then
    exit $code
fi
case $code in
0) rm -f tosend.txt ;;
8) mv tosend.txt "tosend-$(date +%Y-%m-%d-%H%M%S).txt" ;;
esac
exit $code
