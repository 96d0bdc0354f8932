#!/usr/bin/python3
"""An alert program for `stations.py alerts --command`: mails the event read from standard
input to the addresses given as arguments, through the system's sendmail. It ends with 0 only
when sendmail took the mail, so that an event it could not send is tried again.

    server/stations.py --stations stations.txt --db uploads.db alerts \\
        --command "/opt/station/examples/alert_mail.py ops@example.org"
"""

import json
import os
import subprocess
import sys
from email.message import EmailMessage

SENDMAIL = os.environ.get("ALERT_SENDMAIL", "/usr/sbin/sendmail")


def message(event, recipients):
    mail = EmailMessage()
    station = f"station {event['station']}" + (f" ({event['name']})" if event.get("name")
                                                 else "")
    word = "warning" if event["event"] == "warning" else "recovered"
    mail["Subject"] = f"{station}: {word}: {event['text']}"
    mail["To"] = ", ".join(recipients)
    mail.set_content(f"{station}, {event['at']} UTC\n{word}: {event['text']}\n\n"
                     + json.dumps(event, indent=1) + "\n")
    return mail


def main(recipients):
    if not recipients:
        print("usage: alert_mail.py ADDRESS...", file=sys.stderr)
        return 2
    if not os.access(SENDMAIL, os.X_OK):
        print(f"{SENDMAIL}: no sendmail installed; the event stays unsent", file=sys.stderr)
        return 1
    mail = message(json.load(sys.stdin), recipients)
    return subprocess.run([SENDMAIL, "-t", "-oi"], input=mail.as_bytes(), timeout=50).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
