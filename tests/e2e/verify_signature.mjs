// Checks one signed delivery with the Standard Webhooks reference library (the npm package
// standardwebhooks in tools/webhooks; scripts/webhook-verifier.sh installs it and runs this).
// Usage: node verify_signature.mjs DELIVERY.json
// DELIVERY.json: {"secrets": ["whsec_…", …], "headers": {"webhook-id": …, …},
//                 "body_base64": "<the body bytes as received>"}
// Prints one line per secret, in order: "verified", or "refused: <the library's reason>".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../tools/webhooks/package.json"));
const { Webhook } = require("standardwebhooks");

if (process.argv.length !== 3) {
  console.error("usage: node verify_signature.mjs DELIVERY.json");
  process.exit(64);
}
const delivery = JSON.parse(readFileSync(process.argv[2], "utf8"));
const body = Buffer.from(delivery.body_base64, "base64");
for (const secret of delivery.secrets) {
  try {
    new Webhook(secret).verify(body, delivery.headers);
    console.log("verified");
  } catch (error) {
    console.log(`refused: ${error.message}`);
  }
}
