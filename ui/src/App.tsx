export function App() {
  return (
    <main>
      <h1>Quorvane</h1>
    </main>
  );
}
