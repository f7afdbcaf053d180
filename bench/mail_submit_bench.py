"""Sends a composed message COUNT times with Python's smtplib to an SMTP
server on 127.0.0.1, one connection per message as the mail sender makes
them, and prints the seconds that took.

Usage: mail_submit_bench.py PORT COUNT MESSAGE_FILE FROM TO...
"""
import smtplib
import sys
import time

port, count, message_path, sender = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
recipients = sys.argv[5:]
message = open(message_path, "rb").read()

start = time.perf_counter()
for _ in range(count):
    with smtplib.SMTP("127.0.0.1", port) as server:
        server.sendmail(sender, recipients, message)
print(time.perf_counter() - start)
