"""A call without root's rights, for tests of what a user may not do (the tests run as root in
CI, and root may write anything)."""

import json
import os

NOBODY = 65534


def unprivileged(call):
    """call() in a forked child without root's rights (as root, it takes the user nobody's):
    its result, which JSON carries back, or the text of its exception."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            if os.geteuid() == 0:
                os.setegid(NOBODY)
                os.seteuid(NOBODY)
            try:
                result = call()
            except Exception as error:  # the parent asserts on it
                result = f"{type(error).__name__}: {error}"
            os.write(writer, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as stream:
        text = stream.read()
    os.waitpid(pid, 0)
    return json.loads(text)
