"""Reads a composed message with Python's standard email package and prints
what a mail client would see, one item a line, for the tests to compare:

  line-ends <crlf|bare>       whether every line ends in CR LF
  defects <n>                 defects the parser found, over all parts
  <Field>: <value>            the top header fields (addresses as parsed)
  <indent><type> ...          each entity, depth by two blanks: content type,
                              charset, transfer encoding, name and file name
                              parameters, and for leaf parts the length and
                              SHA-1 (upper case) of the decoded body

Usage: mail_check.py MESSAGE_FILE...   (the reports separated by "==" lines)
"""
import email
import email.policy
import hashlib
import sys


def addresses(header):
    if header is None:
        return "(none)"
    out = []
    for group in header.groups:
        members = ", ".join(f"{a.display_name}<{a.addr_spec}>" for a in group.addresses)
        out.append(f"[{group.display_name}: {members}]" if group.display_name is not None
                   else members)
    return " | ".join(out)


def entity(part, depth, lines, defects):
    defects[0] += len(part.defects)
    items = [part.get_content_type()]
    charset = part.get_param("charset")
    if charset is not None:
        items.append(f"charset={charset}")
    cte = part.get("Content-Transfer-Encoding")
    if cte is not None:
        items.append(f"cte={cte}")
    name = part.get_param("name")
    if name is not None:
        items.append(f"name={name}")
    filename = part.get_param("filename", header="Content-Disposition")
    if filename is not None:
        items.append(f"filename={filename}")
    if part.get_content_disposition() is not None:
        items.append(f"disposition={part.get_content_disposition()}")
    if part.is_multipart():
        lines.append("  " * depth + " ".join(items))
        for child in part.iter_parts() if hasattr(part, "iter_parts") else part.get_payload():
            entity(child, depth + 1, lines, defects)
        return
    body = part.get_payload(decode=True) or b""
    items.append(f"bytes={len(body)}")
    items.append("sha1=" + hashlib.sha1(body).hexdigest().upper())
    lines.append("  " * depth + " ".join(items))


def report(path):
    data = open(path, "rb").read()
    lines = []
    stripped = data.replace(b"\r\n", b"")
    lines.append("line-ends " + ("bare" if b"\r" in stripped or b"\n" in stripped else "crlf"))
    msg = email.message_from_bytes(data, policy=email.policy.default)
    body_lines = []
    defects = [0]
    entity(msg, 0, body_lines, defects)
    lines.append(f"defects {defects[0]}")
    for field in ("Date", "From", "To", "CC", "Subject", "X-Mailer", "Message-ID",
                  "Mime-Version"):
        if field in ("From", "To", "CC"):
            lines.append(f"{field}: {addresses(msg[field])}")
        else:
            lines.append(f"{field}: {msg[field]}")
    lines.extend(body_lines)
    return "\n".join(lines) + "\n"


sys.stdout.write("==\n".join(report(path) for path in sys.argv[1:]))
