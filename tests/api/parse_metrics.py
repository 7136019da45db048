#!/usr/bin/env python3
"""Parses a Prometheus text exposition with prometheus-client's own parser and prints
what it understood as JSON: {"types": {family: type}, "help": {family: text},
"samples": [[name, {labels}, value], ...]}. A text the parser refuses exits non-zero."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    out = {"types": {}, "help": {}, "samples": []}
    for family in text_string_to_metric_families(text):
        out["types"][family.name] = family.type
        out["help"][family.name] = family.documentation
        for sample in family.samples:
            value = sample.value
            if math.isnan(value) or math.isinf(value):
                value = str(value)
            out["samples"].append([sample.name, sample.labels, value])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
