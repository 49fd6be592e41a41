#!/usr/bin/python3
"""Checks answers of the HTTP host against its OpenAPI document.

Usage: check_answers.py OPENAPI.json ANSWERS.jsonl

Each line of ANSWERS.jsonl is {"method", "path", "status", "body"} and
the answer's media type as "type" (without parameters) or "content_type"
(the whole field); without either it is JSON. The
route is the document's literal path when it has one, else its templated
path; the answer's schema is the operation's response for the status (or
"default"). Exits 1 and names every answer that does not match.
"""
import json
import re
import sys

import jsonschema


def find_operation(document, method, path):
    paths = document["paths"]
    if path in paths:
        item = paths[path]
    else:
        item = None
        for template, candidate in paths.items():
            pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(template)) + "$"
            if "{" in template and re.match(pattern, path):
                item = candidate
                break
        if item is None:
            # Other paths under /api answer with the shared errors.
            return document["x-other-routes"], None
    operation = item.get(method.lower())
    if operation is None:
        # Methods the document does not list answer with the shared errors.
        operation = document["x-other-methods"]
    return operation, None


def main():
    document = json.load(open(sys.argv[1]))
    resolver = jsonschema.RefResolver.from_schema(document)
    failures = []
    count = 0
    for line in open(sys.argv[2]):
        answer = json.loads(line)
        count += 1
        where = "%s %s -> %d" % (answer["method"], answer["path"], answer["status"])
        operation, problem = find_operation(document, answer["method"], answer["path"])
        if problem:
            failures.append("%s: %s" % (where, problem))
            continue
        responses = operation["responses"]
        response = responses.get(str(answer["status"]), responses.get("default"))
        if response is None:
            failures.append("%s: the document lists no such status" % where)
            continue
        if "$ref" in response:
            response = resolver.resolve(response["$ref"])[1]
        if "content" not in response:
            # An answer without content (304 Not Modified) has no body.
            if answer["body"] != "":
                failures.append("%s: the document gives it no body, but it has one" % where)
            continue
        # An answer may name its media type; the API's answers are JSON.
        media = answer.get("type") or answer.get("content_type") or "application/json"
        if media not in response["content"]:
            media = media.split(";")[0].strip()
        if media not in response["content"]:
            failures.append("%s: the document gives it no %s body" % (where, media))
            continue
        schema = response["content"][media].get("schema")
        if schema is None:
            continue  # a text the route lists without a schema, such as an export
        if media == "application/json":
            try:
                body = json.loads(answer["body"])
            except ValueError as error:
                failures.append("%s: the body is not JSON: %s" % (where, error))
                continue
        else:
            body = answer["body"]
        validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
        errors = sorted(validator.iter_errors(body), key=lambda e: list(e.path))
        for error in errors[:3]:
            failures.append("%s: %s at %s; body %s" % (
                where, error.message[:300], list(error.absolute_path), answer["body"][:300]))
    for failure in failures:
        print(failure)
    if count == 0:
        print("no answers to check")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
