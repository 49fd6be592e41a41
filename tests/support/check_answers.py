#!/usr/bin/python3
"""Checks answers of the HTTP host against its OpenAPI document.

Usage: check_answers.py OPENAPI.json ANSWERS.jsonl
       check_answers.py --document OPENAPI.json

Each line of ANSWERS.jsonl is {"method", "path", "status", "body"} and
the answer's media type as "type" (without parameters) or "content_type"
(the whole field); without either it is JSON. The
route is the document's literal path when it has one, else its templated
path; the answer's schema is the operation's response for the status (or
"default"). Exits 1 and names every answer that does not match.

With --document it checks the document alone: every operation lists its
answers, and every answer but a bodyless one (204, 304) gives its JSON body
a schema, so that no answer of a route escapes the check above.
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


METHODS = ("get", "put", "post", "delete", "patch", "head", "options")
BODYLESS = ("204", "304")


def document_problems(document):
    resolver = jsonschema.RefResolver.from_schema(document)
    problems = []
    operations = [(method.upper() + " " + path, operation)
                  for path, item in document["paths"].items()
                  for method, operation in item.items() if method in METHODS]
    operations += [(name, document[name]) for name in ("x-other-routes", "x-other-methods")
                   if name in document]
    for where, operation in operations:
        responses = operation.get("responses")
        if not responses:
            problems.append("%s: lists no answers" % where)
            continue
        for status, response in responses.items():
            if "$ref" in response:
                response = resolver.resolve(response["$ref"])[1]
            content = response.get("content")
            if content is None:
                if status not in BODYLESS:
                    problems.append("%s -> %s: gives its answer no body" % (where, status))
                continue
            json_media = content.get("application/json")
            if json_media is not None and "schema" not in json_media:
                problems.append("%s -> %s: gives its JSON body no schema" % (where, status))
    return problems


def check_document(path):
    problems = document_problems(json.load(open(path)))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--document":
        return check_document(sys.argv[2])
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
        responses = operation.get("responses", {})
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
