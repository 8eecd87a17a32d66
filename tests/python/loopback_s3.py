"""The S3-compatible test server on 127.0.0.1 for the Python tests: the npm
package scripts/install-deps puts under .deps/npm, started through
tests/cpp/storage/s3rver_launch.js (which mends its one signing bug) with
the credentials S3RVER / S3RVER and the bucket "bkt"."""

import json
import os
import subprocess

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
MODULES = os.path.join(ROOT, ".deps", "npm", "node_modules")
LAUNCHER = os.path.join(ROOT, "tests", "cpp", "storage", "s3rver_launch.js")
BUCKET = "bkt"


def available():
    return os.path.isdir(os.path.join(MODULES, "@20minutes", "s3rver"))


class LoopbackS3:
    def __init__(self, directory, port=None):
        self.directory = str(directory)
        self._start([str(port)] if port else [])
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def _start(self, port):
        self.process = subprocess.Popen(
            ["node", "--openssl-legacy-provider", LAUNCHER, MODULES, self.directory, *port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = json.loads(line)["port"]

    def restart(self):
        """Stops the server, dropping the requests it is still serving (a
        killed client's upload cannot land later), and starts it again on
        the same port and data."""
        self.stop()
        self._start([str(self.port)])

    def settings(self, prefix="run"):
        """The manager's bucket arguments for this server."""
        return dict(s3_bucket=BUCKET, s3_prefix=prefix, s3_endpoint=self.endpoint,
                    s3_access_key="S3RVER", s3_secret_key="S3RVER")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # the launcher exits when its input closes
            self.process.wait(timeout=30)
