#!/usr/bin/env python3
"""Writes the stand-in search service's sample data set: web-activity log events.

The output is a tab-separated file with a header line. Its first column,
ageMs, is how many milliseconds before the service's start an event happened;
quarn-stub turns it into the absolute "eventdate" when it loads the file, so
the events always fall into the last 24 hours. Everything else is fixed: the
same seed gives the same file on every machine.

Usage: generate.py OUTPUT [--events N] [--seed S]
"""

import argparse
import random

HOURS = 24
DAY_MS = HOURS * 3600 * 1000

HOSTS = [
    ("www.tollmark.example", 50),
    ("api.tollmark.example", 30),
    ("shop.tollmark.example", 15),
    ("static.tollmark.example", 25),
]

# Documentation address ranges only (RFC 5737).
NETWORKS = ["192.0.2.", "198.51.100.", "203.0.113."]

USER_AGENTS = [
    ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36", 30),
    ("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15", 15),
    ("Mozilla/5.0 (X11; Linux x86_64; rv:122.0) Gecko/20100101 Firefox/122.0", 10),
    ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148", 12),
    ("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile Safari/537.36", 10),
    ("curl/8.5.0", 4),
    ("python-requests/2.31.0", 4),
    ("Mozilla/5.0 (compatible; ExampleBot/2.1; +https://bot.example/info)", 5),
]

PAGES = ["/", "/index.html", "/about", "/pricing", "/login", "/logout", "/account", "/search?q=toll+rates",
         "/search?q=monthly+pass", "/help/faq", "/contact"]
API = ["/api/v1/orders", "/api/v1/orders/{id}", "/api/v1/accounts/{id}", "/api/v1/trips?limit=50",
       "/api/v1/vehicles", "/api/v1/invoices/{id}/pdf", "/api/v1/health"]
SHOP = ["/products", "/products/{id}", "/cart", "/checkout", "/checkout/confirm", "/orders/{id}"]
STATIC = ["/static/app.js", "/static/app.css", "/static/logo.svg", "/static/fonts/inter.woff2",
          "/static/img/hero.jpg", "/favicon.ico"]


def weighted(rng, items):
    total = sum(w for _, w in items)
    pick = rng.random() * total
    for value, w in items:
        pick -= w
        if pick < 0:
            return value
    return items[-1][0]


def path_for(rng, host):
    choices = {"www": PAGES, "api": API, "shop": SHOP, "static": STATIC}[host.split(".")[0]]
    path = choices[int(rng.random() * len(choices))]
    return path.replace("{id}", str(1000 + int(rng.random() * 9000)))


def method_for(rng, host, path):
    if host.startswith("static") or path.startswith("/search"):
        return "GET"
    if path in ("/checkout/confirm", "/login", "/api/v1/orders"):
        return weighted(rng, [("POST", 60), ("GET", 40)])
    return weighted(rng, [("GET", 85), ("POST", 6), ("PUT", 4), ("DELETE", 2), ("HEAD", 2), ("OPTIONS", 1)])


def status_for(rng, method, path):
    if path == "/logout":
        return 302
    table = [(200, 84), (304, 5), (404, 4), (401, 2), (500, 2), (503, 1), (301, 1), (429, 1)]
    if method == "POST":
        table = [(201, 60), (200, 25), (400, 8), (401, 3), (500, 3), (503, 1)]
    return weighted(rng, table)


def bytes_for(rng, host, path, status, method):
    if method == "HEAD" or status in (301, 302, 304):
        return 0
    if status >= 400:
        return 120 + int(rng.random() * 400)
    if host.startswith("static"):
        base = {".js": 180000, ".css": 42000, ".svg": 3400, ".woff2": 96000, ".jpg": 310000, ".ico": 15086}
        for ext, size in base.items():
            if path.endswith(ext):
                return size
    if path.endswith("/pdf"):
        return 40000 + int(rng.random() * 60000)
    return 800 + int(rng.random() * 24000)


def latency_for(rng, host, status, cached):
    if cached:
        return round(0.2 + rng.random() * 3, 3)
    base = 8 if host.startswith("static") else 35
    value = base * (0.5 + rng.random()) + (rng.random() ** 6) * 1500
    if status >= 500:
        value += 2000 + rng.random() * 8000
    return round(value, 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--events", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=20240123)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    ages = sorted((int(rng.random() * DAY_MS) for _ in range(args.events)), reverse=True)
    clients = [NETWORKS[i % len(NETWORKS)] + str(10 + (i * 37) % 240) for i in range(60)]

    with open(args.output, "w", encoding="utf-8", newline="\n") as out:
        out.write("ageMs\thost\tclientIp\tmethod\tpath\tstatus\tbytes\tlatency\tcached\tuserAgent\n")
        for age in ages:
            host = weighted(rng, HOSTS)
            path = path_for(rng, host)
            method = method_for(rng, host, path)
            status = status_for(rng, method, path)
            cached = status in (200, 304) and method == "GET" and (host.startswith("static") or rng.random() < 0.2)
            client = clients[int((rng.random() ** 2) * len(clients))]
            agent = weighted(rng, USER_AGENTS)
            row = [age, host, client, method, path, status, bytes_for(rng, host, path, status, method),
                   latency_for(rng, host, status, cached), "true" if cached else "false", agent]
            out.write("\t".join(str(v) for v in row) + "\n")


if __name__ == "__main__":
    main()
