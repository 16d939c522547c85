// Decodes one OTLP ExportTraceServiceRequest (the serialized message, path
// argument or standard input) with the protobufjs code that the
// OpenTelemetry JavaScript packages generate from the published schema, and
// prints it as one JSON document: enums by name, 64-bit numbers as decimal
// strings, trace and span IDs as lowercase hex.
//
// Exit status 1 with a message on standard error when the bytes do not
// decode, or when re-encoding what was decoded does not give as many bytes
// (a field the published schema does not know would be lost that way).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
const { ExportTraceServiceRequest } = root.opentelemetry.proto.collector.trace.v1;

const ID_FIELDS = new Set(['traceId', 'spanId', 'parentSpanId']);

function hexIds(value) {
  if (Array.isArray(value)) return value.map(hexIds);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [key, v] of Object.entries(value)) {
    out[key] = ID_FIELDS.has(key) ? Buffer.from(v, 'base64').toString('hex') : hexIds(v);
  }
  return out;
}

function main() {
  const path = process.argv[2];
  const bytes = path && path !== '-' ? readFileSync(path) : readFileSync(0);
  const message = ExportTraceServiceRequest.decode(bytes);
  const again = ExportTraceServiceRequest.encode(message).finish();
  if (again.length !== bytes.length) {
    throw new Error(`re-encoded ${again.length} bytes of ${bytes.length}: fields were lost`);
  }
  const object = ExportTraceServiceRequest.toObject(message, { longs: String, enums: String, bytes: String });
  process.stdout.write(JSON.stringify(hexIds(object)) + '\n');
}

try {
  main();
} catch (e) {
  process.stderr.write(`decode-otlp: ${e.message}\n`);
  process.exit(1);
}
