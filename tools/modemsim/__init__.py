"""The GSM/GPRS module simulator (tools/modem-sim)."""
