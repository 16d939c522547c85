// Reads one Arrow IPC file (path argument, or standard input) with the
// apache-arrow package and prints what it found as one JSON document:
// the format, the footer's record batch count, the schema with its custom
// metadata (pairs in file order), and per field its type, nullability, custom
// metadata, null count and values. 64-bit integers and timestamps are printed
// as decimal strings so that no digit is lost; Binary values as hex; floats
// that JSON cannot hold as "NaN", "Infinity" and "-Infinity".
//
// Exit status 1 with a message on standard error when the bytes are not a
// readable Arrow IPC file.
import { readFileSync } from 'node:fs';
import { RecordBatchReader, tableFromIPC, makeVector, Type, DataType } from 'apache-arrow';

function pairs(map) {
  return map ? [...map.entries()] : [];
}

function describeType(t) {
  const d = { id: Type[t.typeId], text: String(t) };
  if (DataType.isInt(t)) { d.bitWidth = t.bitWidth; d.signed = t.isSigned; }
  if (DataType.isFloat(t)) d.precision = t.precision;
  if (DataType.isTimestamp(t)) { d.unit = t.unit; d.timezone = t.timezone ?? null; }
  return d;
}

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

function plain(v) {
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v);
  return v;
}

// Values are read from the raw column buffers wherever the library would
// convert them (timestamps to milliseconds), so the printed value is exact.
function appendValues(out, data) {
  const t = data.type;
  const raw = DataType.isInt(t) || DataType.isFloat(t) || DataType.isTimestamp(t);
  const vector = makeVector(data);
  for (let i = 0; i < data.length; i++) {
    if (!data.getValid(i)) {
      out.push(null);
    } else if (raw) {
      out.push(plain(data.values[data.offset + i]));
    } else if (DataType.isBinary(t)) {
      const begin = data.valueOffsets[data.offset + i];
      const end = data.valueOffsets[data.offset + i + 1];
      out.push(hex(data.values.subarray(begin, end)));
    } else {
      out.push(plain(vector.get(i)));
    }
  }
}

// Fields are taken by position from the file reader's schema and batches:
// a Table looks columns up by name, which would merge fields that share one.
function main() {
  const path = process.argv[2];
  const bytes = path && path !== '-' ? readFileSync(path) : readFileSync(0);
  const reader = RecordBatchReader.from(bytes);
  reader.open();
  if (!reader.isFile()) throw new Error('not an Arrow IPC file (stream format)');
  const schema = reader.schema;
  const footerRecordBatches = reader.numRecordBatches;
  const batches = [...reader];
  const table = tableFromIPC(bytes);  // must read too
  const fields = schema.fields.map((f) => ({
    name: f.name,
    nullable: f.nullable,
    type: describeType(f.type),
    metadata: pairs(f.metadata),
    nullCount: 0,
    values: [],
  }));
  for (const batch of batches) {
    batch.data.children.forEach((data, i) => {
      fields[i].nullCount += data.nullCount;
      appendValues(fields[i].values, data);
    });
  }
  const result = {
    format: 'file',
    metadataVersion: schema.metadataVersion,
    footerRecordBatches,
    batches: batches.map((b) => ({ length: b.numRows })),
    numRows: table.numRows,
    metadata: pairs(schema.metadata),
    fields,
  };
  process.stdout.write(JSON.stringify(result) + '\n');
}

try {
  main();
} catch (e) {
  process.stderr.write(`read-arrow: ${e && e.message ? e.message : e}\n`);
  process.exit(1);
}
