# A Codex app-server for the sign-in tests: it answers the start request as
# app_server.json beside it says, after some traffic the client must skip,
# and reports a completion once the test creates the file "complete".
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
plan = json.load(open(os.path.join(here, "app_server.json")))
for line in sys.stdin:
    message = json.loads(line)
    if message.get("id") == 1:
        print(json.dumps({"id": 1, "result": {"userAgent": "codex"}}), flush=True)
    if message.get("id") == 2:
        print("plain text the client skips", flush=True)
        print(json.dumps({"id": 2.0, "result": {}}), flush=True)
        print(json.dumps(plan["answer"]), flush=True)
        break
while "complete" in plan:
    if os.path.exists(os.path.join(here, "complete")):
        print(json.dumps({"method": "account/login/completed", "params": plan["complete"]}), flush=True)
        break
    time.sleep(0.02)
time.sleep(3600)
