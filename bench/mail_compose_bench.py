"""Composes the benchmark's messages with Python's standard email package:
the same header fields, the body quoted-printable in ISO-8859-1 and, for the
attachment mail, the file read and attached in base64, written out with CR LF
line ends. Prints the seconds that COUNT messages took.

Usage: mail_compose_bench.py text|attachment COUNT MAIL_FILE ATTACHMENT
"""
import email.message
import email.policy
import hashlib
import sys
import time

kind, count, mail_path, attachment_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
mail_text = open(mail_path, "rb").read()
# The body as the mail file carries it, after its commands.
body = mail_text.split(b"@@\r\n")[-1].decode("latin-1")


def compose():
    message = email.message.EmailMessage(policy=email.policy.SMTP)
    message["Date"] = "Tue, 05 Mar 2024 08:09:10 -0000"
    message["From"] = "Jo Doe <jo@x.example>"
    message["To"] = "a@b.example, c@d.example"
    message["Subject"] = "Invoice 12"
    message["X-Mailer"] = "Veltrane QZMail (Dorvex/2.33.0.62179)"
    digest = hashlib.sha1(mail_text).hexdigest().upper()
    message["Message-ID"] = f"<20240305080910.{digest}.jo@x.example>"
    message.set_content(body, charset="iso-8859-1", cte="quoted-printable")
    if kind == "attachment":
        with open(attachment_path, "rb") as f:
            data = f.read()
        message.add_attachment(data, maintype="application", subtype="octet-stream",
                               filename="data.bin")
    return message.as_bytes()


start = time.perf_counter()
for _ in range(count):
    compose()
print(time.perf_counter() - start)
