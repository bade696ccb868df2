#!/usr/bin/env python3
"""Signs requests with botocore's S3 Version 4 signer, as an independent oracle.

Reads a JSON array of requests from the file named by the first argument and prints a JSON array
of Authorization header values, one per request, in the same order. Each request holds "method",
"url" (scheme, host and the already percent-encoded path, no query), "query" (list of
[name, value] pairs, not encoded), "headers" (object; must hold x-amz-date), "payload_hash",
"access_key", "secret_key" and "region". The time is taken from x-amz-date, never from the clock.
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(described):
    headers = {k: v for k, v in described["headers"].items() if k.lower() != "x-amz-content-sha256"}
    headers["X-Amz-Content-SHA256"] = described["payload_hash"]
    request = AWSRequest(method=described["method"], url=described["url"], headers=headers,
                         params=[tuple(pair) for pair in described["query"]])
    timestamp = next(v for k, v in described["headers"].items() if k.lower() == "x-amz-date")
    request.context["timestamp"] = timestamp
    auth = S3SigV4Auth(Credentials(described["access_key"], described["secret_key"]), "s3", described["region"])
    canonical = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical)
    signature = auth.signature(string_to_sign, request)
    auth._inject_signature_to_request(request, signature)
    return request.headers["Authorization"]


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        requests = json.load(handle)
    json.dump([sign(described) for described in requests], sys.stdout)


if __name__ == "__main__":
    main()
